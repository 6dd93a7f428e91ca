// Replacing a file whole, over each system's steps (os.h): the list of the
// copies that SlfReplaceBegin made and nobody has committed or abandoned yet,
// their removal when the process ends, and the test build's fault points of
// a replace. How a copy is made, flushed and renamed over its original is
// each system's own (linux/replace.cpp, win32/replace.cpp).
#include "os.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
struct Pending
{
  std::string copy; // the new file's path, as the caller was given it
  zep::os::CopyRecord *record;
};

std::vector<Pending> pending;

// The list is also read by whatever ends the process (the exit path, a
// signal or console handler), which on some systems runs on a thread of its
// own.
struct CopiesLocked
{
  CopiesLocked() { zep::os::lockCopies(); }
  ~CopiesLocked() { zep::os::unlockCopies(); }
  CopiesLocked(const CopiesLocked &) = delete;
  CopiesLocked &operator=(const CopiesLocked &) = delete;
};

Pending *findPending(const char *copy)
{
  for (auto &p : pending)
    if (p.copy == copy)
      return &p;
  return nullptr;
}

// Takes the copy off the list; with discard the file is removed too.
void forget(const char *copy, bool discard)
{
  CopiesLocked lock;
  for (auto it = pending.begin(); it != pending.end(); ++it)
    if (it->copy == copy)
    {
      if (discard)
        zep::os::discardCopy(it->record, it->copy);
      else
        zep::os::settleCopy(it->record, it->copy);
      pending.erase(it);
      return;
    }
}

void removeAtExit() { zep::removeUnfinishedReplacements(); }

void fail(OsErrorContext *ctx, const char *text, const char *path, ub4 error)
{
  zep::fillError(ctx, ZEP_REPLACE_FAILED, text, "SlfReplace", path, int(error));
}
} // namespace

void zep::os::notePendingCopy(const std::string &copy, CopyRecord *record)
{
  static bool exitHook = false;
  if (!exitHook)
    exitHook = std::atexit(removeAtExit) == 0;
  CopiesLocked lock;
  pending.push_back({copy, record});
}

bool zep::replacementSharesBlocks(const char *path)
{
  const Pending *p = findPending(path);
  return p && zep::os::copySharesBlocks(p->record) && zep::replacingForBuilds();
}

void zep::removeUnfinishedReplacements()
{
  CopiesLocked lock;
  for (const auto &p : pending)
    zep::os::discardCopy(p.record, p.copy);
  pending.clear();
}

extern "C" {

sb4 SlfReplaceBeginAs(const char *source, const char *target, sb8 holeOffset,
                      sb8 holeLength, int flags, char *newPath, size_t limit,
                      OsErrorContext *ctx)
{
  if (zep::injectFault(zep::Family::open))
  {
    fail(ctx, "open failed", source, zep::os::injectedError);
    return -1;
  }
  std::string copy;
  zep::os::CopyRecord *record = nullptr;
  if (zep::os::replaceCreate(source, target, limit, &copy, &record, ctx) != 0)
    return -1;
  if (zep::injectFault(zep::Family::write))
  {
    fail(ctx, "copy failed", copy.c_str(), zep::os::injectedError);
    SlfReplaceAbandon(copy.c_str());
    return -1;
  }
  const bool cloneOnly = (flags & SLF_REPLACE_CLONE_ONLY) != 0;
  if (zep::os::replaceFill(record, copy, holeOffset, holeLength, cloneOnly, limit, ctx) !=
      0)
  {
    SlfReplaceAbandon(copy.c_str());
    return -1;
  }
  std::memcpy(newPath, copy.c_str(), copy.size() + 1);
  zep::runHook("replace-begun");
  return 0;
}

sb4 SlfReplaceBegin(const char *path, sb8 holeOffset, sb8 holeLength, char *newPath,
                    size_t limit, OsErrorContext *ctx)
{
  return SlfReplaceBeginAs(path, nullptr, holeOffset, holeLength, 0, newPath, limit, ctx);
}

sb4 SlfReplaceCommit(const char *newPath, OsErrorContext *ctx)
{
  Pending *p = findPending(newPath);
  if (!p)
  {
    fail(ctx, "not a copy", newPath, zep::os::invalidError);
    return -1;
  }
  if (zep::injectFault(zep::Family::write))
  {
    fail(ctx, "sync failed", newPath, zep::os::injectedError);
    return -1;
  }
  bool settled = false;
  const sb4 rc = zep::os::replaceCommit(p->record, newPath, &settled, ctx);
  if (settled)
    forget(newPath, false);
  return rc;
}

void SlfReplaceAbandon(const char *newPath)
{
  if (findPending(newPath))
    forget(newPath, true);
}

} // extern "C"
