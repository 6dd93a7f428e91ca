// What a path names: its kind and its identity, links followed. stat never
// blocks where an open of a FIFO would wait for a writer; the tool packs only
// regular files, and tells a directory it has walked before by its identity.
#include "internal.h"
#include "long_path.h"

#include <cerrno>
#include <sys/stat.h>

extern "C" {

sword SlfFileKind(const char *path, OsErrorContext *ctx)
{
  struct stat st;
  if (zep::statPath(path, &st) != 0)
  {
    zep::fillError(ctx, zep::errAccess, "stat failed", "SlfFileKind", path,
                   errno);
    return SLF_KIND_MISSING;
  }
  if (S_ISREG(st.st_mode))
    return SLF_KIND_REGULAR;
  if (S_ISDIR(st.st_mode))
    return SLF_KIND_DIRECTORY;
  if (S_ISFIFO(st.st_mode))
    return SLF_KIND_FIFO;
  if (S_ISCHR(st.st_mode))
    return SLF_KIND_CHARACTER;
  if (S_ISBLK(st.st_mode))
    return SLF_KIND_BLOCK;
  if (S_ISSOCK(st.st_mode))
    return SLF_KIND_SOCKET;
  return SLF_KIND_OTHER;
}

sb4 SlfFileIdentity(const char *path, sb8 *volume, sb8 *number,
                    OsErrorContext *ctx)
{
  struct stat st;
  if (zep::statPath(path, &st) != 0)
  {
    zep::fillError(ctx, zep::errAccess, "stat failed", "SlfFileIdentity",
                   path, errno);
    return -1;
  }
  *volume = sb8(st.st_dev);
  *number = sb8(st.st_ino);
  return 0;
}

} // extern "C"
