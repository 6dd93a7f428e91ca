// File-system calls on paths longer than the kernel takes in one call.
#include "long_path.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
#ifdef O_PATH
constexpr int directoryOnly = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directoryOnly = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The directory that the rest of path is relative to: AT_FDCWD for a path
// the kernel takes whole, otherwise a descriptor of the caller's to close
// (with closeBase). -1 with errno when a leading directory cannot be opened
// or one component alone is too long.
int descend(const char *path, const char **rest)
{
  int base = AT_FDCWD;
  const char *p = path;
  std::string piece;
  while (std::strlen(p) >= PATH_MAX)
  {
    // The longest leading piece that ends before a separator and fits.
    const char *cut = p + PATH_MAX - 1;
    while (cut > p && *cut != '/')
      --cut;
    if (cut == p)
    {
      if (base != AT_FDCWD)
        close(base);
      errno = ENAMETOOLONG;
      return -1;
    }
    piece.assign(p, size_t(cut - p));
    int next = openat(base, piece.c_str(), directoryOnly);
    int err = errno;
    if (base != AT_FDCWD)
      close(base);
    if (next < 0)
    {
      errno = err;
      return -1;
    }
    base = next;
    p = cut;
    while (*p == '/')
      ++p;
  }
  // A long path that ends in separators names the directory reached.
  *rest = *p || base == AT_FDCWD ? p : ".";
  return base;
}

void closeBase(int base)
{
  if (base != AT_FDCWD)
  {
    int err = errno;
    close(base);
    errno = err;
  }
}
} // namespace

namespace zep
{

int openPath(const char *path, int flags, mode_t mode)
{
  const char *rest;
  int base = descend(path, &rest);
  if (base == -1)
    return -1;
  int fd = openat(base, rest, flags, mode);
  closeBase(base);
  return fd;
}

int statPath(const char *path, struct stat *st)
{
  const char *rest;
  int base = descend(path, &rest);
  if (base == -1)
    return -1;
  int rc = fstatat(base, rest, st, 0);
  closeBase(base);
  return rc;
}

int accessPath(const char *path, int how)
{
  const char *rest;
  int base = descend(path, &rest);
  if (base == -1)
    return -1;
  int rc = faccessat(base, rest, how, 0);
  closeBase(base);
  return rc;
}

DIR *openDirectory(const char *path)
{
  int fd = openPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  DIR *dir = fdopendir(fd);
  if (!dir)
  {
    int err = errno;
    close(fd);
    errno = err;
  }
  return dir;
}

} // namespace zep
