// Telling what a path names without opening it: stat follows the links and
// never blocks, where an open of a FIFO would wait for a writer.
#include "internal.h"

#include <cerrno>
#include <sys/stat.h>

extern "C" sword SlfFileKind(const char *path, OsErrorContext *ctx)
{
  struct stat st;
  if (stat(path, &st) != 0)
  {
    if (errno == ENOENT || errno == ENOTDIR)
      return SLF_KIND_MISSING;
    zep::fillError(ctx, zep::errAccess, "stat failed", "SlfFileKind", path,
                   errno);
    return -1;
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
