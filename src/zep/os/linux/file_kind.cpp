// What a path names: its kind and its identity, links followed; the kind
// of an open file; whether a path may be read or written; a readable
// file's size. stat never
// blocks where an open of a FIFO would wait for a writer; the tool packs only
// regular files, and tells a directory it has walked before by its identity.
#include "internal.h"
#include "linux/open_file.h"
#include "long_path.h"
#include "os.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The SLF_KIND_... that a stat mode stands for.
int modeKind(mode_t m)
{
  if (S_ISREG(m))
    return SLF_KIND_REGULAR;
  if (S_ISDIR(m))
    return SLF_KIND_DIRECTORY;
  if (S_ISFIFO(m))
    return SLF_KIND_FIFO;
  if (S_ISCHR(m))
    return SLF_KIND_CHARACTER;
  if (S_ISBLK(m))
    return SLF_KIND_BLOCK;
  if (S_ISSOCK(m))
    return SLF_KIND_SOCKET;
  return SLF_KIND_OTHER;
}
} // namespace

extern "C" {

sword SlfFileKind(const char *path, OsErrorContext *ctx)
{
  struct stat st;
  if (zep::statPath(path, &st) != 0)
  {
    zep::fillError(ctx, ZEP_KIND_FAILED, "stat failed", "SlfFileKind", path, errno);
    return SLF_KIND_MISSING;
  }
  return modeKind(st.st_mode);
}

sb4 SlfFileIdentity(const char *path, sb8 *volume, sb8 *number, OsErrorContext *ctx)
{
  struct stat st;
  if (zep::statPath(path, &st) != 0)
  {
    zep::fillError(ctx, ZEP_KIND_FAILED, "stat failed", "SlfFileIdentity", path, errno);
    return -1;
  }
  *volume = sb8(st.st_dev);
  *number = sb8(st.st_ino);
  return 0;
}

sword SlfFkind(SlfFile *file, OsErrorContext *ctx)
{
  struct stat st;
  if (fstat(zep::os::fileDescriptor(file), &st) != 0)
  {
    zep::fillError(ctx, ZEP_KIND_FAILED, "stat failed", "SlfFkind",
                   zep::os::filePath(file), errno);
    return SLF_KIND_MISSING;
  }
  return sword(modeKind(st.st_mode));
}

sb4 SlfAccess(const char *path, int, int mode, OsErrorContext *ctx, int)
{
  int how = (mode & SLF_ACCESS_READ ? R_OK : 0) | (mode & SLF_ACCESS_WRITE ? W_OK : 0);
  if (zep::accessPath(path, how ? how : F_OK) != 0)
  {
    zep::fillError(ctx, ZEP_ACCESS_FAILED, "access failed", "SlfAccess", path, errno);
    return -1;
  }
  return 0;
}

sword SlfIsDirectory(const char *path)
{
  struct stat st;
  return zep::statPath(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

} // extern "C"

namespace zep
{
bool readableFileSize(const char *path, ub4 *size)
{
  struct stat st;
  if (statPath(path, &st) != 0 || !S_ISREG(st.st_mode) || accessPath(path, R_OK) != 0)
    return false;
  *size = st.st_size >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : ub4(st.st_size);
  return true;
}
} // namespace zep
