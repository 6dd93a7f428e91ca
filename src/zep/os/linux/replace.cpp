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
#include "os.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio> // renameat2
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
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
};

namespace
{
using Pending = zep::os::CopyRecord;

// An interrupted build (Ctrl-C, a terminated job) should not leave copies
// behind either. A signal handler may not allocate or take locks, so it
// sees the copies through fixed slots that are filled before they are
// marked used.
struct SignalSlot
{
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};
SignalSlot signalSlots[8];
const int watchedSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];

void onSignal(int signal)
{
  const int saved = errno;
  for (auto &slot : signalSlots)
    if (slot.used)
      unlink(slot.path);
  // The signal ends the process as it would have without us.
  for (int i = 0; i < 3; ++i)
    if (watchedSignals[i] == signal)
      sigaction(signal, &previousActions[i], nullptr);
  errno = saved;
  raise(signal);
}

void watchSignals()
{
  static bool watching = false;
  if (watching)
    return;
  watching = true;
  for (int i = 0; i < 3; ++i)
  {
    if (sigaction(watchedSignals[i], nullptr, &previousActions[i]) != 0 ||
        previousActions[i].sa_handler != SIG_DFL)
      continue; // ignored or handled by the program: left alone
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(watchedSignals[i], &action, nullptr);
  }
}

void watchCopy(const std::string &copy)
{
  if (copy.size() >= PATH_MAX)
    return;
  for (auto &slot : signalSlots)
    if (!slot.used)
    {
      std::memcpy(slot.path, copy.c_str(), copy.size() + 1);
      slot.used = 1;
      return;
    }
}

void unwatchCopy(const std::string &copy)
{
  for (auto &slot : signalSlots)
    if (slot.used && copy == slot.path)
      slot.used = 0;
}

void fail(OsErrorContext *ctx, const char *text, const std::string &path,
          int err)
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
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL &&
          errno != EOPNOTSUPP && errno != EBADF)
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
                 bool *cloned)
{
  // A clone shares the blocks and dirties nothing: the hole is cloned too.
  *cloned = size > 0 && ioctl(to, FICLONE, from) == 0;
  if (*cloned)
    return 0;
  holeBegin = std::clamp<off_t>(holeBegin, 0, size);
  holeEnd = std::clamp<off_t>(holeEnd, holeBegin, size);
  if (ftruncate(to, size) != 0)
    return errno;
  if (int err = copyRange(from, to, 0, holeBegin))
    return err;
  return copyRange(from, to, holeEnd, size);
}

// True when path still names the file that was copied.
bool stillTheOriginal(const std::string &path, const Pending &p)
{
  struct stat now;
  return stat(path.c_str(), &now) == 0 && now.st_dev == p.device &&
         now.st_ino == p.number;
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
  if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, p->target.c_str(),
                RENAME_EXCHANGE) != 0)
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
  // What came back under the copy's name must be the file that was copied:
  // a build that put its file in place between the check and the exchange
  // gets it back.
  if (!stillTheOriginal(copy, *p))
  {
    const bool restored = renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD,
                                    p->target.c_str(), RENAME_EXCHANGE) == 0;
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
  delete record;
}

sb4 zep::os::replaceCreate(const char *path, size_t limit, std::string *made,
                           CopyRecord **record, OsErrorContext *ctx)
{
  // The original is opened without blocking and measured through the same
  // descriptor, so what is checked is what is copied.
  const int from = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (from < 0)
  {
    fail(ctx, "open failed", path, errno);
    return -1;
  }
  struct stat st;
  if (fstat(from, &st) != 0)
  {
    const int err = errno;
    close(from);
    fail(ctx, "stat failed", path, err);
    return -1;
  }
  if (!S_ISREG(st.st_mode))
  {
    close(from);
    fail(ctx, "not a regular file", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return -1;
  }
  // A file its owner has made read-only is not to be replaced either.
  char *resolved = realpath(path, nullptr);
  if (!resolved || access(resolved, W_OK) != 0)
  {
    const int err = errno;
    std::free(resolved);
    close(from);
    fail(ctx, "open failed", path, err);
    return -1;
  }
  const std::string target = resolved;
  std::free(resolved);

  const size_t slash = target.rfind('/');
  std::string base = target.substr(slash + 1);
  if (base.size() > NAME_MAX - 24) // room for the dot and the suffix
    base.resize(NAME_MAX - 24);
  std::string copy = directoryOf(target) + "/." + base + ".tarvek-XXXXXX";
  if (copy.size() + 1 > limit)
  {
    close(from);
    fail(ctx, "open failed", path, ENAMETOOLONG);
    return -1;
  }
  watchSignals();
  // No signal may come between the creation of the copy and its slot.
  sigset_t watched, before;
  sigemptyset(&watched);
  for (const int signal : watchedSignals)
    sigaddset(&watched, signal);
  pthread_sigmask(SIG_BLOCK, &watched, &before);
  const int to = mkostemp(copy.data(), O_CLOEXEC);
  const int createError = errno;
  if (to >= 0)
  {
    *record = new CopyRecord{target, st.st_mode & 07777, st.st_uid, st.st_gid,
                             st.st_dev, st.st_ino, st.st_size, false, from, to};
    notePendingCopy(copy, *record);
    watchCopy(copy);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (to < 0)
  {
    close(from);
    fail(ctx, "create failed", directoryOf(target), createError);
    return -1;
  }
  *made = copy;
  return 0;
}

sb4 zep::os::replaceFill(CopyRecord *p, const std::string &copy, sb8 holeOffset,
                         sb8 holeLength, size_t, OsErrorContext *ctx)
{
  int err = copyContents(p->from, p->to, p->size, off_t(holeOffset),
                         off_t(holeOffset) + off_t(holeLength), &p->cloned);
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

sb4 zep::os::replaceCommit(CopyRecord *p, const char *newPath, bool *settled,
                           OsErrorContext *ctx)
{
  const bool flush = !zep::replacingForBuilds();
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
  if (fstat(fd, &st) == 0 && (st.st_uid != p->owner || st.st_gid != p->group))
    if (fchown(fd, p->owner, p->group) != 0)
      (void)!fchown(fd, uid_t(-1), p->group);
  if (fchmod(fd, p->mode) != 0 || (flush && fsync(fd) != 0))
  {
    const int err = errno;
    close(fd);
    fail(ctx, "sync failed", newPath, err);
    return -1;
  }
  close(fd);
  // Another build may have put a new file in the original's place since it
  // was copied: that file is newer than the copy and stays.
  if (!stillTheOriginal(p->target, *p))
  {
    fail(ctx, "replaced meanwhile", p->target, ESTALE);
    return SLF_REPLACE_SUPERSEDED;
  }
  if (!flush)
    return exchangeAndRemove(p, newPath, settled, ctx);
  if (rename(newPath, p->target.c_str()) != 0)
  {
    fail(ctx, "rename failed", p->target, errno);
    return -1;
  }
  *settled = true;
  const std::string directory = directoryOf(p->target);

  // The rename itself reaches the disk with the directory.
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

extern "C" void SlfReplaceRestore(const char *) {} // rename replaces at once here
