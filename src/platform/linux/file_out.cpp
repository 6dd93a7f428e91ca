// Writing files out whole on Linux: directories, a file written under a
// temporary name and renamed into place, the working directory.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Creates directories, writes a buffer out as a complete file and changes the working directory,
// reporting failures through one helper that fills the error context and returns -1. A whole-file
// write goes to a temporary name first and takes the target name only after the data is written
// and the descriptor closed, so a failed write leaves an existing target as it was.
sb4 fail(OsErrorContext *ctx, sb4 code, const char *text, const char *call, const char *path,
         int error)
{
  zep::fillError(ctx, code, text, call, path, error);
  return -1;
}

// Loops because write may take only part of the data; a call interrupted by a signal is repeated.
// On failure errno holds the cause, which the caller must save before its next system call.
bool writeAll(int fd, const char *data, size_t size)
{
  while (size)
  {
    if (zep::injectFault(zep::Family::write))
    {
      errno = EIO;
      return false;
    }
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}
} // namespace

extern "C" {

sb4 SlfMakeDirectory(const char *path, OsErrorContext *ctx)
{
  if (mkdir(path, 0777) == 0)
    return 0;
  const int error = errno;
  struct stat st;
  // An existing directory, or a link to one, counts as success; any other existing object keeps
  // the EEXIST error.
  if (error == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  return fail(ctx, zep::errWrite, "mkdir failed", "SlfMakeDirec", path, error);
}

sword SlfIsLink(const char *path)
{
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

sb4 SlfWriteWhole(const char *path, const void *data, size_t size, int replace,
                  OsErrorContext *ctx)
{
  const std::string target = path;
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = target.substr(dir.size());
  // A new name beside the target, so the rename stays on one filesystem.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt)
  {
    // For "out/a.txt" in process 12 the first try is "out/.a.txt.tarvek-12-0"; a leftover of that
    // name moves the attempt on to "-1".
    temporary = dir + "." + name + ".tarvek-" + std::to_string(getpid()) + "-" +
                std::to_string(attempt);
    if (zep::injectFault(zep::Family::open))
    {
      errno = EACCES;
      break;
    }
    // O_EXCL makes an existing name fail instead of being overwritten, and only that failure is
    // worth another attempt.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
    return fail(ctx, zep::errOpen, "open failed", "SlfWriteWhol", temporary.c_str(), errno);
  const bool written = writeAll(fd, static_cast<const char *>(data), size);
  // Saved here because close may change errno.
  const int writeError = errno;
  if (close(fd) != 0 || !written)
  {
    const int error = written ? errno : writeError;
    unlink(temporary.c_str());
    return fail(ctx, zep::errWrite, "write failed", "SlfWriteWhol", path, error);
  }
  int rc = 0;
  if (replace)
    rc = rename(temporary.c_str(), path);
  else
  {
    rc = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path, RENAME_NOREPLACE);
    // Filesystems without that kind of rename still refuse to link over
    // an existing name.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
    {
      rc = link(temporary.c_str(), path);
      if (rc == 0)
        unlink(temporary.c_str());
    }
  }
  if (rc != 0)
  {
    const int error = errno;
    unlink(temporary.c_str());
    // Reached without replace when the target exists: 1 tells the caller so, and ctx is not
    // filled.
    if (error == EEXIST)
      return 1;
    return fail(ctx, zep::errReplace, "rename failed", "SlfWriteWhol", path, error);
  }
  return 0;
}

sb4 slzchdir(const char *path, OsErrorContext *ctx)
{
  if (chdir(path) == 0)
    return 0;
  return fail(ctx, zep::errAccess, "chdir failed", "slzchdir", path, errno);
}

} // extern "C"
