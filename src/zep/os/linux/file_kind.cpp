// What a path names: its kind and its identity, links followed. stat never
// blocks where an open of a FIFO would wait for a writer; the tool packs only
// regular files, and tells a directory it has walked before by its identity.
#include "internal.h"
#include "long_path.h"

#include <cerrno>
#include <sys/stat.h>

int zep::modeKind(mode_t m)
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

extern "C" {

sword SlfFileKind(const char *path, OsErrorContext *ctx)
{
  struct stat st;
  if (zep::statPath(path, &st) != 0)
  {
    zep::fillError(ctx, ZEP_KIND_FAILED, "stat failed", "SlfFileKind", path,
                   errno);
    return SLF_KIND_MISSING;
  }
  return zep::modeKind(st.st_mode);
}

sb4 SlfFileIdentity(const char *path, sb8 *volume, sb8 *number,
                    OsErrorContext *ctx)
{
  struct stat st;
  if (zep::statPath(path, &st) != 0)
  {
    zep::fillError(ctx, ZEP_KIND_FAILED, "stat failed", "SlfFileIdentity",
                   path, errno);
    return -1;
  }
  *volume = sb8(st.st_dev);
  *number = sb8(st.st_ino);
  return 0;
}

} // extern "C"
