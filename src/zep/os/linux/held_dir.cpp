// Held directories on Linux: a descriptor opened with O_DIRECTORY, and every
// step below it relative to that descriptor (openat with O_NOFOLLOW, mkdirat,
// renameat2), so that no path is ever resolved again from the top. A new
// file made in one is watched as the store's copies are (copy_signals.h):
// a stop signal removes it, and a write past the file size limit or to a
// closed pipe fails as a write, so that no signal leaves it behind.
#include "os.h"
#include "copy_signals.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct zep::os::HeldDir
{
  int fd = -1;
  std::string path; // as it was reached: what a signal handler removes by
};

namespace
{
zep::os::HeldDir *held(int fd, const std::string &path)
{
  auto *dir = new zep::os::HeldDir;
  dir->fd = fd;
  dir->path = path;
  return dir;
}
} // namespace

zep::os::HeldDir *zep::os::holdDirectory(const char *path, ub4 *error)
{
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
  {
    *error = ub4(errno);
    return nullptr;
  }
  return held(fd, path);
}

zep::os::HeldDir *zep::os::holdDirectoryAt(HeldDir *parent, const std::string &name,
                                           bool make, bool *isLink, ub4 *error)
{
  const bool existed = make && mkdirat(parent->fd, name.c_str(), 0777) != 0;
  if (existed && errno != EEXIST)
  {
    *error = ub4(errno);
    return nullptr;
  }
  // O_NOFOLLOW fails a link with ELOOP; O_DIRECTORY may see it first and
  // say ENOTDIR, as for anything else that is no directory. A directory
  // there now was put in place meanwhile: the open is tried again.
  struct stat st;
  for (int attempt = 0; attempt < 3; ++attempt)
  {
    const int fd =
        openat(parent->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
      return held(fd, parent->path + "/" + name);
    *error = ub4(errno);
    if (errno == ELOOP)
    {
      *isLink = true;
      return nullptr;
    }
    if (errno != ENOTDIR ||
        fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return nullptr;
    if (S_ISLNK(st.st_mode))
    {
      *isLink = true;
      *error = ELOOP; // as O_NOFOLLOW says it
      return nullptr;
    }
    if (!S_ISDIR(st.st_mode))
    {
      // Something that is no directory took the name the directory was
      // to have.
      if (existed)
        *error = EEXIST;
      return nullptr;
    }
  }
  // The name keeps changing between a directory and a link: taken as the
  // link it keeps becoming.
  *isLink = true;
  *error = ELOOP;
  return nullptr;
}

void zep::os::releaseDirectory(HeldDir *dir)
{
  if (!dir)
    return;
  close(dir->fd);
  delete dir;
}

bool zep::os::identityAt(HeldDir *dir, const std::string &name, FileIdentity *identity,
                         ub4 *error)
{
  struct stat st;
  if (fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
  {
    if (errno == ENOENT)
      return true;
    *error = ub4(errno);
    return false;
  }
  identity->volume = st.st_dev;
  identity->number = st.st_ino;
  identity->known = true;
  return true;
}

bool zep::os::createNewAt(HeldDir *dir, const std::string &name, Handle *handle,
                          ub4 *error)
{
  watchStopSignals();
  // No signal may come between the creation of the file and its slot.
  sigset_t before;
  blockStops(&before);
  const int fd = openat(dir->fd, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int createError = errno;
  if (fd >= 0)
    watchCopy(dir->path + "/" + name);
  unblockStops(&before);
  if (fd < 0)
  {
    *error = ub4(createError);
    return false;
  }
  *handle = fd;
  return true;
}

bool zep::os::handleIdentity(Handle handle, FileIdentity *identity, ub4 *error)
{
  struct stat st;
  if (fstat(int(handle), &st) != 0)
  {
    *error = ub4(errno);
    return false;
  }
  identity->volume = st.st_dev;
  identity->number = st.st_ino;
  identity->known = true;
  return true;
}

bool zep::os::renameAt(HeldDir *dir, const std::string &from, const std::string &to,
                       bool replace, ub4 *error)
{
  // Once the name is gone the slot must go too, before a signal could
  // remove whatever takes the name later.
  sigset_t before;
  blockStops(&before);
  int rc = 0;
  if (replace)
    rc = renameat(dir->fd, from.c_str(), dir->fd, to.c_str());
  else
  {
    rc = renameat2(dir->fd, from.c_str(), dir->fd, to.c_str(), RENAME_NOREPLACE);
    // File systems without that kind of rename still refuse to link over
    // an existing name.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
    {
      rc = linkat(dir->fd, from.c_str(), dir->fd, to.c_str(), 0);
      if (rc == 0)
        unlinkat(dir->fd, from.c_str(), 0);
    }
  }
  const int renameError = errno;
  if (rc == 0)
    unwatchCopy(dir->path + "/" + from);
  unblockStops(&before);
  if (rc == 0)
    return true;
  *error = ub4(renameError);
  return false;
}

void zep::os::removeAt(HeldDir *dir, const std::string &name)
{
  sigset_t before;
  blockStops(&before);
  unlinkat(dir->fd, name.c_str(), 0);
  unwatchCopy(dir->path + "/" + name);
  unblockStops(&before);
}
