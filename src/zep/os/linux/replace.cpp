// Replacing a file whole on Linux (replace.cpp keeps the pending copies): a
// copy beside it is changed, flushed to disk and renamed over it. A rename
// within one directory is atomic, so every reader, and the disk after a
// crash, holds either the old file or the new one, and a process that has
// the old file mapped keeps its pages.
//
// The copy is made by the kernel where it can: a clone shares the blocks on
// file systems that have them, copy_file_range copies without passing the
// bytes through this process, and plain reads and writes serve everywhere
// else.
//
// What a signal does to a copy is copy_signals.cpp's; the removal of the
// copies that killed stores left, stray_copies.cpp's.
#include "copy_signals.h"
#include "os.h"
#include "stray_copies.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio> // renameat2
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A copy that is not yet committed: what the commit needs to know.
struct zep::os::CopyRecord
{
  std::string target; // the original, links resolved
  mode_t mode;
  uid_t owner;
  gid_t group;
  dev_t device; // the original's identity when it was copied
  ino_t number;
  off_t size;
  bool cloned = false; // the copy shares the original's blocks
  int from = -1;       // the original and the copy, open while it is filled
  int to = -1;
  int directory = -1; // holds the directory's shared lock (stray_copies.h)
  // A copy made from another file for a target that did not exist: no
  // identity to check, no owner to give, and no file to be replaced.
  bool targetExisted = true;
};

namespace
{
using Pending = zep::os::CopyRecord;

void fail(OsErrorContext *ctx, const char *text, const std::string &path, int err)
{
  zep::fillError(ctx, ZEP_REPLACE_FAILED, text, "SlfReplace", path.c_str(), err);
}

std::string directoryOf(const std::string &path)
{
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of [data, data + length) to fd at offset; false with errno set
// otherwise.
bool writeAll(int fd, const char *data, size_t length, off_t offset)
{
  while (length > 0)
  {
    const ssize_t n = pwrite(fd, data, length, offset);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    length -= size_t(n);
    offset += n;
  }
  return true;
}

// Copies the bytes [begin, end) of from to the same place in to. Returns 0
// or an errno value.
int copyRange(int from, int to, off_t begin, off_t end)
{
  // copy_file_range moves the bytes inside the kernel; file systems and
  // kernels that cannot do it say so at the first call, and then plain
  // reads and writes take over from wherever it stopped.
  bool kernelCopy = true;
  std::vector<char> block;
  while (begin < end)
  {
    const size_t want = size_t(std::min<off_t>(end - begin, off_t(1) << 30));
    if (kernelCopy)
    {
      loff_t in = begin, out = begin;
      const ssize_t n = copy_file_range(from, &in, to, &out, want, 0);
      if (n > 0)
      {
        begin += n;
        continue;
      }
      if (n == 0)
        return EIO; // the original became shorter while it was copied
      if (errno == EINTR)
        continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EBADF)
        return errno;
      kernelCopy = false;
    }
    if (block.empty())
      block.resize(256 * 1024);
    const ssize_t n = pread(from, block.data(), std::min(want, block.size()), begin);
    if (n == 0)
      return EIO;
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (!writeAll(to, block.data(), size_t(n), begin))
      return errno;
    begin += n;
  }
  return 0;
}

// Makes to a copy of from, of size bytes, except for the hole [holeBegin,
// holeEnd), which the caller writes itself: copying it would cost a pass
// over it and leave pages to be written to disk twice. Returns 0 or an
// errno value.
int copyContents(int from, int to, off_t size, off_t holeBegin, off_t holeEnd,
                 bool cloneOnly, bool *cloned)
{
  // A clone shares the blocks and dirties nothing: the hole is cloned too.
  *cloned = size > 0 && ioctl(to, FICLONE, from) == 0;
  if (*cloned)
    return 0;
  if (cloneOnly)
    return size > 0 ? EOPNOTSUPP : EINVAL;
  holeBegin = std::clamp<off_t>(holeBegin, 0, size);
  holeEnd = std::clamp<off_t>(holeEnd, holeBegin, size);
  if (ftruncate(to, size) != 0)
    return errno;
  if (int err = copyRange(from, to, 0, holeBegin))
    return err;
  return copyRange(from, to, holeEnd, size);
}

// True when path still names the file that was copied; for a target that
// did not exist, when nothing has appeared there.
bool stillTheOriginal(const std::string &path, const Pending &p)
{
  struct stat now;
  if (!p.targetExisted)
    return lstat(path.c_str(), &now) != 0 && errno == ENOENT;
  return stat(path.c_str(), &now) == 0 && now.st_dev == p.device &&
         now.st_ino == p.number;
}

// Gives the copy the name of a target that did not exist, unless a file has
// appeared there meanwhile (-2: that file stays). File systems that cannot
// refuse to replace take a plain rename.
sb4 renameToNew(Pending *p, const std::string &copy, bool *settled, OsErrorContext *ctx)
{
  if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, p->target.c_str(), RENAME_NOREPLACE) !=
      0)
  {
    if (errno == EEXIST)
    {
      fail(ctx, "replaced meanwhile", p->target, EEXIST);
      return SLF_REPLACE_SUPERSEDED;
    }
    if ((errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) ||
        rename(copy.c_str(), p->target.c_str()) != 0)
    {
      fail(ctx, "rename failed", p->target, errno);
      return -1;
    }
  }
  *settled = true;
  return 0;
}

// The build's replace. A rename over a file makes some file systems write
// the new file's blocks out at once and free the old file's blocks before
// the rename returns; an exchange of the two names does neither, and the
// old file, now under the copy's name, is removed after it. Readers see the
// old name hold the old file or the new one. Where the exchange is not
// offered, a rename does the same job.
sb4 exchangeAndRemove(Pending *p, const std::string &copy, bool *settled,
                      OsErrorContext *ctx)
{
  if (!p->targetExisted)
    return renameToNew(p, copy, settled, ctx);
  if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, p->target.c_str(), RENAME_EXCHANGE) !=
      0)
  {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    {
      fail(ctx, "rename failed", p->target, errno);
      return -1;
    }
    if (rename(copy.c_str(), p->target.c_str()) != 0)
    {
      fail(ctx, "rename failed", p->target, errno);
      return -1;
    }
    *settled = true;
    return 0;
  }
  zep::runHook("replace-exchanged");
  // What came back under the copy's name must be the file that was copied:
  // a build that put its file in place between the check and the exchange
  // gets it back.
  if (!stillTheOriginal(copy, *p))
  {
    const bool restored = renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, p->target.c_str(),
                                    RENAME_EXCHANGE) == 0;
    fail(ctx, "replaced meanwhile", p->target, ESTALE);
    if (restored)
      return SLF_REPLACE_SUPERSEDED;
    *settled = true; // the other build's file: never removed
    return -1;
  }
  // The old file is all that is left under the copy's name. Its removal
  // is not waited for: the new library is in place already.
  *settled = true;
  zep::removeInBackground(copy.c_str());
  return 0;
}

void closeFiles(Pending *p)
{
  if (p->from >= 0)
    close(p->from);
  if (p->to >= 0)
    close(p->to);
  p->from = p->to = -1;
}
} // namespace

bool zep::os::copySharesBlocks(const CopyRecord *record) { return record->cloned; }

// The signal handler finds the copies in its slots, not in the list.
void zep::os::lockCopies() {}
void zep::os::unlockCopies() {}

void zep::os::discardCopy(CopyRecord *record, const std::string &copy)
{
  closeFiles(record);
  unlink(copy.c_str());
  settleCopy(record, copy);
}

void zep::os::settleCopy(CopyRecord *record, const std::string &copy)
{
  unwatchCopy(copy);
  if (record->directory >= 0)
    close(record->directory);
  delete record;
}

namespace
{
// Opens the original without blocking and measures it through the same
// descriptor, so that what is checked is what is copied. The descriptor,
// or -1 with ctx filled.
int openOriginal(const char *path, struct stat *st, OsErrorContext *ctx)
{
  const int from = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (from < 0)
  {
    fail(ctx, "open failed", path, errno);
    return -1;
  }
  if (fstat(from, st) != 0)
  {
    const int err = errno;
    close(from);
    fail(ctx, "stat failed", path, err);
    return -1;
  }
  if (!S_ISREG(st->st_mode))
  {
    close(from);
    fail(ctx, "not a regular file", path, S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    return -1;
  }
  return from;
}

// The original's path with links resolved, when this process may replace
// it: a file its owner has made read-only is not to be replaced either.
bool writableTarget(const char *path, std::string *target, OsErrorContext *ctx)
{
  char *resolved = realpath(path, nullptr);
  if (!resolved || access(resolved, W_OK) != 0)
  {
    const int err = errno;
    std::free(resolved);
    fail(ctx, "open failed", path, err);
    return false;
  }
  *target = resolved;
  std::free(resolved);
  return true;
}

// Where the copy of a file made from another goes: target, links resolved,
// the regular file the caller may write that it names (*existing), or a new
// name in a directory that exists. 0, or -1 with ctx filled.
sb4 resolveTarget(const char *path, std::string *target, struct stat *st, bool *existing,
                  OsErrorContext *ctx)
{
  *existing = stat(path, st) == 0;
  if (!*existing && errno != ENOENT)
  {
    fail(ctx, "stat failed", path, errno);
    return -1;
  }
  if (*existing && !S_ISREG(st->st_mode))
  {
    fail(ctx, "not a regular file", path, S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    return -1;
  }
  const std::string named = path;
  const size_t slash = named.rfind('/');
  const std::string base = slash == std::string::npos ? named : named.substr(slash + 1);
  if (!*existing && (base.empty() || base == "." || base == ".."))
  {
    fail(ctx, "open failed", path, EISDIR);
    return -1;
  }
  if (*existing)
    return writableTarget(path, target, ctx) ? 0 : -1;
  if (!writableTarget(directoryOf(named).c_str(), target, ctx))
    return -1;
  *target += (*target == "/" ? "" : "/") + base;
  return 0;
}

// The name every copy of target begins with, ".<name>.tarvek-", in
// target's directory.
std::string copyPrefix(const std::string &target)
{
  std::string base = target.substr(target.rfind('/') + 1);
  if (base.size() > NAME_MAX - 24) // room for the dot and the suffix
    base.resize(NAME_MAX - 24);
  return "." + base + ".tarvek-";
}
} // namespace

sb4 zep::os::replaceCreate(const char *path, const char *targetPath, size_t limit,
                           std::string *made, CopyRecord **record, OsErrorContext *ctx)
{
  struct stat st;
  const int from = openOriginal(path, &st, ctx);
  if (from < 0)
    return -1;
  std::string target;
  struct stat targetStat = st;
  bool targetExisted = true;
  if (targetPath
          ? resolveTarget(targetPath, &target, &targetStat, &targetExisted, ctx) != 0
          : !writableTarget(path, &target, ctx))
  {
    close(from);
    return -1;
  }
  const std::string directory = directoryOf(target);
  std::string copy = directory + "/" + copyPrefix(target) + "XXXXXX";
  if (copy.size() + 1 > limit)
  {
    close(from);
    fail(ctx, "open failed", path, ENAMETOOLONG);
    return -1;
  }
  const int held = holdCopyDirectory(directory, copyPrefix(target));
  watchStopSignals();
  // No signal may come between the creation of the copy and its slot.
  sigset_t before;
  blockStops(&before);
  const int to = mkostemp(copy.data(), O_CLOEXEC);
  const int createError = errno;
  if (to >= 0)
  {
    // A new target takes the source's mode and the caller's owner.
    const struct stat &kept = targetExisted ? targetStat : st;
    *record = new CopyRecord{
        target,      kept.st_mode & 07777, kept.st_uid, kept.st_gid, kept.st_dev,
        kept.st_ino, st.st_size,           false,       from,        to,
        held,        targetExisted};
    notePendingCopy(copy, *record);
    watchCopy(copy);
  }
  unblockStops(&before);
  if (to < 0)
  {
    if (held >= 0)
      close(held);
    close(from);
    fail(ctx, "create failed", directory, createError);
    return -1;
  }
  *made = copy;
  return 0;
}

sb4 zep::os::replaceFill(CopyRecord *p, const std::string &copy, sb8 holeOffset,
                         sb8 holeLength, bool cloneOnly, size_t, OsErrorContext *ctx)
{
  int err = copyContents(p->from, p->to, p->size, off_t(holeOffset),
                         off_t(holeOffset) + off_t(holeLength), cloneOnly, &p->cloned);
  close(p->from);
  p->from = -1;
  if (close(p->to) != 0 && !err)
    err = errno;
  p->to = -1;
  if (err)
  {
    fail(ctx, "copy failed", copy, err);
    return -1;
  }
  return 0;
}

namespace
{
// Gives the filled copy the original's owner, group and mode, and with
// flush its bytes reach the disk. 0, or -1 with ctx filled.
sb4 finishCopy(const Pending &p, const char *newPath, bool flush, OsErrorContext *ctx)
{
  const int fd = open(newPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    fail(ctx, "open failed", newPath, errno);
    return -1;
  }
  // Owner and group first: a change of owner clears the set-id bits that
  // the mode then puts back. Only a privileged process may give a file away,
  // so a refused change leaves the copy with the caller's owner.
  struct stat st;
  if (p.targetExisted && fstat(fd, &st) == 0 &&
      (st.st_uid != p.owner || st.st_gid != p.group))
    if (fchown(fd, p.owner, p.group) != 0)
      (void)!fchown(fd, uid_t(-1), p.group);
  if (fchmod(fd, p.mode) != 0 || (flush && fsync(fd) != 0))
  {
    const int err = errno;
    close(fd);
    fail(ctx, "sync failed", newPath, err);
    return -1;
  }
  close(fd);
  return 0;
}

// The flushed replace: a rename, and the directory flushed so that the
// rename itself reaches the disk.
sb4 renameAndFlush(Pending *p, const char *newPath, bool *settled, OsErrorContext *ctx)
{
  if (!p->targetExisted)
  {
    const sb4 renamed = renameToNew(p, newPath, settled, ctx);
    if (renamed != 0)
      return renamed;
  }
  else if (rename(newPath, p->target.c_str()) != 0)
  {
    fail(ctx, "rename failed", p->target, errno);
    return -1;
  }
  *settled = true;
  zep::runHook("replace-exchanged");
  const std::string directory = directoryOf(p->target);
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
  {
    fail(ctx, "sync failed", directory, errno);
    return -1;
  }
  // Some file systems cannot flush a directory and say EINVAL: nothing more
  // can be done there.
  if (fsync(dir) != 0 && errno != EINVAL)
  {
    const int err = errno;
    close(dir);
    fail(ctx, "sync failed", directory, err);
    return -1;
  }
  close(dir);
  return 0;
}
} // namespace

sb4 zep::os::replaceCommit(CopyRecord *p, const char *newPath, bool *settled,
                           OsErrorContext *ctx)
{
  const bool flush = !zep::replacingForBuilds();
  if (finishCopy(*p, newPath, flush, ctx) != 0)
    return -1;
  // Another build may have put a new file in the original's place since it
  // was copied: that file is newer than the copy and stays.
  if (!stillTheOriginal(p->target, *p))
  {
    fail(ctx, "replaced meanwhile", p->target, p->targetExisted ? ESTALE : EEXIST);
    return SLF_REPLACE_SUPERSEDED;
  }
  // Once the names change, the copy's name may hold the old library or
  // another store's new one until this store has looked: no stop signal
  // may remove it before its slot is right again.
  sigset_t before;
  blockStops(&before);
  zep::runHook("replace-exchanging");
  const std::string copy = newPath;
  const sb4 result = flush ? renameAndFlush(p, newPath, settled, ctx)
                           : exchangeAndRemove(p, copy, settled, ctx);
  if (*settled)
    unwatchCopy(copy);
  // The new library is in place: the store has done its work, and a stop
  // signal that comes now is held until the process ends, so that its
  // status says the library was replaced.
  if (result != 0)
    unblockStops(&before);
  return result;
}

// A rename replaces at once here: nothing is ever set aside.
extern "C" sb4 SlfReplaceRestore(const char *, char *left, size_t limit)
{
  if (left && limit > 0)
    *left = '\0';
  return 0;
}
