// The directory reader of the ZEP runtime library, over each system's
// listing (os.h). A reader lists a directory, the entries of a directory
// that match a wildcard component, or a single file, sorted by name so that
// every walk is the same on every machine. The readers open in this process
// are kept here, newest first: a directory entry that leads back to a
// directory one of them is reading (a symbolic-link loop) is reported like
// an entry whose status cannot be read, so a walk that follows links always
// ends.
#include "os.h"

#include <cstdio>
#include <cstring>
#include <string>

struct SlfDir
{
  zep::os::DirListing *listing = nullptr;
  std::string directory; // where the names live, ending in a separator or ""
  zep::os::FileIdentity identity;
  SlfDir *outer = nullptr; // the reader opened before this one
};

namespace
{

SlfDir *newestReader = nullptr;

void forgetReader(SlfDir *dir)
{
  for (SlfDir **p = &newestReader; *p; p = &(*p)->outer)
    if (*p == dir)
    {
      *p = dir->outer;
      return;
    }
}

bool beingRead(const zep::os::FileIdentity &id)
{
  for (const SlfDir *d = newestReader; d; d = d->outer)
    if (d->identity.known && d->identity.volume == id.volume &&
        d->identity.number == id.number)
      return true;
  return false;
}

} // namespace

extern "C" {

SlfDir *slfDirOpen(const char *path, OsErrorContext *ctx)
{
  if (zep::injectFault(zep::Family::dirOpen))
  {
    zep::fillError(ctx, ZEP_DIR_OPEN_FAILED, "opendir failed", "slfDirOpen", path,
                   int(zep::os::injectedError));
    return nullptr;
  }
  auto *dir = new SlfDir;
  dir->listing = zep::os::dirList(path, &dir->directory, &dir->identity, ctx);
  if (!dir->listing)
  {
    delete dir;
    return nullptr;
  }
  dir->outer = newestReader;
  newestReader = dir;
  return dir;
}

sb4 slfDirRead(SlfDir *dir, OsErrorContext *ctx, SlfDirEntry *entry)
{
  if (!dir)
    return SLF_DIR_END;
  if (zep::injectFault(zep::Family::dirRead))
  {
    zep::fillError(ctx, ZEP_DIR_READ_FAILED, "readdir failed", "slfDirRead",
                   dir->directory.c_str(), int(zep::os::injectedError));
    return SLF_DIR_FAILED;
  }
  std::memset(entry->name, 0, sizeof entry->name);
  entry->size = 0;
  entry->flags = 0;
  zep::os::DirEntryFacts facts;
  const sb4 next = zep::os::dirNext(dir->listing, dir->directory, entry, &facts, ctx);
  if (next != SLF_DIR_ENTRY)
    return next;
  if (facts.identity.known && beingRead(facts.identity))
  {
    const std::string full = dir->directory + entry->name;
    zep::fillError(ctx, ZEP_STAT_FAILED, "stat failed", "slfDirRead", full.c_str(),
                   int(zep::os::loopError));
    return SLF_DIR_FAILED;
  }
  if (facts.directory)
    entry->flags |= SLF_DIR_FLAG;
  if (facts.regular)
    entry->flags |= SLF_REGULAR_FLAG;
  entry->size = facts.size >= 0xFFFFFFFFull ? 0xFFFFFFFFu : ub4(facts.size);
  return SLF_DIR_ENTRY;
}

sb4 slfDirClose(SlfDir *dir, OsErrorContext *)
{
  if (!dir)
    return -1;
  forgetReader(dir);
  zep::os::dirFree(dir->listing);
  delete dir;
  return 0;
}

} // extern "C"
