// Writing files out on Linux: directories, the steps of writing a file whole
// under a temporary name that is then renamed into place, the working
// directory.
#include "os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
sb4 fail(OsErrorContext *ctx, sb4 code, const char *text, const char *call,
         const char *path, int error)
{
  zep::fillError(ctx, code, text, call, path, error);
  return -1;
}
} // namespace

extern "C" {

sb4 SlfMakeDirectory(const char *path, OsErrorContext *ctx)
{
  if (mkdir(path, 0777) == 0)
    return 0;
  // Saved at once, because the stat below may overwrite it.
  const int error = errno;
  struct stat st;
  // An existing directory, or a link to one, counts as success; any other existing file is
  // reported as EEXIST.
  if (error == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  return fail(ctx, ZEP_MKDIR_FAILED, "mkdir failed", "SlfMakeDirec", path, error);
}

sword SlfIsLink(const char *path)
{
  struct stat st;
  // lstat looks at the link itself, so a dangling link still gives 1, while a missing path gives
  // 0.
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

sb4 slzchdir(const char *path, OsErrorContext *ctx)
{
  if (chdir(path) == 0)
    return 0;
  return fail(ctx, ZEP_CHDIR_FAILED, "chdir failed", "slzchdir", path, errno);
}

// Only puts the working directory in front; "..", "." and links stay as they are.
sb4 SlfAbsolutePath(const char *path, char *out, size_t limit, OsErrorContext *ctx)
{
  std::string absolute = path;
  if (path[0] != '/')
  {
    char *here = getcwd(nullptr, 0);
    if (!here)
      return fail(ctx, ZEP_CHDIR_FAILED, "getcwd failed", "SlfAbsolutePath", path, errno);
    // At the root, here is just "/", so here[1] is the terminator and no second slash is added:
    // "/" and "a" give "/a", "/home" and "a" give "/home/a".
    absolute = std::string(here) + (here[1] ? "/" : "") + path;
    std::free(here);
  }
  // The terminator counts: a path of 10 characters needs a limit of 11.
  if (absolute.size() + 1 > limit)
    return fail(ctx, ZEP_CHDIR_FAILED, "path too long", "SlfAbsolutePath", path,
                ENAMETOOLONG);
  std::memcpy(out, absolute.c_str(), absolute.size() + 1);
  return 0;
}

} // extern "C"

bool zep::os::createNew(const std::string &path, Handle *handle, ub4 *error)
{
  // O_EXCL makes the open fail with EEXIST when the name is taken, even by a dangling link, so no
  // existing file is written over.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
  {
    *error = ub4(errno);
    return false;
  }
  *handle = fd;
  return true;
}

// May write fewer bytes than asked; the caller must go on from written. A result of zero is turned
// into EIO, so count must be above zero.
bool zep::os::writeSome(Handle handle, const char *data, size_t count, size_t *written,
                        ub4 *error)
{
  for (;;)
  {
    const ssize_t n = write(int(handle), data, count);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      *error = ub4(n == 0 ? EIO : errno);
      return false;
    }
    *written = size_t(n);
    return true;
  }
}

bool zep::os::closeHandle(Handle handle, ub4 *error)
{
  // Not repeated on EINTR: Linux has released the descriptor by then, and its number may already
  // belong to another file.
  if (close(int(handle)) == 0)
    return true;
  *error = ub4(errno);
  return false;
}

bool zep::os::renameFile(const std::string &from, const std::string &to, bool replace,
                         ub4 *error)
{
  int rc = 0;
  if (replace)
    rc = rename(from.c_str(), to.c_str());
  else
  {
    rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // Filesystems without that kind of rename still refuse to link over
    // an existing name.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
    {
      // link fails with EEXIST if the target exists, which keeps the no-replace rule. For a moment
      // both names refer to the file.
      rc = link(from.c_str(), to.c_str());
      if (rc == 0)
        unlink(from.c_str());
    }
  }
  if (rc == 0)
    return true;
  *error = ub4(errno);
  return false;
}

void zep::os::removeFile(const std::string &path) { unlink(path.c_str()); }

unsigned long zep::os::processNumber() { return static_cast<unsigned long>(getpid()); }
