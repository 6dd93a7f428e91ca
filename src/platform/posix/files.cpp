// Buffered file I/O and the access test of the ZEP runtime library. Reads and
// writes go through a 64 KiB stdio buffer, so the tool's 2048-byte blocks
// cost no system call each.
#include "internal.h"
#include "long_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Wraps a stdio stream for reading, updating and positioning in files, and answers questions about
// paths: access, kind, size and name parts. SlfFopen creates the record, the other stream calls
// borrow it, and SlfFclose destroys it, so the pointer is dead afterwards even when closing fails.
// The stream calls report failure through the error context, using the path kept in the record.
struct SlfFile
{
  FILE *stream;
  std::string path;
  // Handed to the stream by setvbuf, so it must live until fclose has flushed it.
  char buffer[64 * 1024];
};

extern "C" {

SlfFile *SlfFopen(const char *path, int, int, int mode, int,
                  OsErrorContext *ctx, int)
{
  if (zep::injectFault(zep::Family::open))
  {
    zep::fillError(ctx, zep::errOpen, "open failed", "SlfFopen", path, EIO);
    return nullptr;
  }
  // Mode 1 opens an existing file for update; every other mode is read-only. Neither creates nor
  // truncates.
  int fd = zep::openPath(path, (mode == 1 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  FILE *stream = fd < 0 ? nullptr : fdopen(fd, mode == 1 ? "r+b" : "rb");
  if (!stream)
  {
    // Saved before close, which may overwrite it.
    int err = errno;
    if (fd >= 0)
      close(fd);
    zep::fillError(ctx, zep::errOpen, "open failed", "SlfFopen", path, err);
    return nullptr;
  }
  struct stat st;
  // Opening a directory read-only succeeds, so without this test the failure would show up only at
  // the first read.
  if (fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode))
  {
    std::fclose(stream);
    zep::fillError(ctx, zep::errOpen, "open failed", "SlfFopen", path, EISDIR);
    return nullptr;
  }
  auto *file = new SlfFile;
  file->stream = stream;
  file->path = path;
  // Must come before any other operation on the stream.
  std::setvbuf(stream, file->buffer, _IOFBF, sizeof file->buffer);
  return file;
}

sb4 SlfFclose(SlfFile *file, OsErrorContext *ctx, int)
{
  if (!file)
    return -1;
  // Flushes what is still buffered, so an earlier SlfFwrite can turn out to have failed only here.
  // The record is deleted after this, since the stream uses its buffer.
  int rc = std::fclose(file->stream);
  int err = errno;
  if (rc != 0)
    zep::fillError(ctx, zep::errClose, "close failed", "SlfFclose",
                   file->path.c_str(), err);
  delete file;
  return rc == 0 ? 0 : -1;
}

sb4 SlfFseekn(SlfFile *file, int origin, sb8 offset, int, OsErrorContext *ctx,
              int)
{
  if (zep::injectFault(zep::Family::seek))
  {
    zep::fillError(ctx, zep::errSeek, "seek failed", "SlfFseekn",
                   file->path.c_str(), EIO);
    return -1;
  }
  // Origin 2 counts from the end, 1 from the current position, and any other value from the start.
  int whence = origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET;
  if (fseeko(file->stream, off_t(offset), whence) != 0)
  {
    zep::fillError(ctx, zep::errSeek, "seek failed", "SlfFseekn",
                   file->path.c_str(), errno);
    return -1;
  }
  return 0;
}

sb8 SlfFtelln(SlfFile *file, OsErrorContext *ctx, int)
{
  if (zep::injectFault(zep::Family::seek))
  {
    zep::fillError(ctx, zep::errSeek, "tell failed", "SlfFtelln",
                   file->path.c_str(), EIO);
    return -1;
  }
  off_t pos = ftello(file->stream);
  if (pos < 0)
    zep::fillError(ctx, zep::errSeek, "tell failed", "SlfFtelln",
                   file->path.c_str(), errno);
  return sb8(pos);
}

sb4 SlfFread(SlfFile *file, void *buffer, ub4 count, OsErrorContext *ctx, int)
{
  if (zep::injectFault(zep::Family::read))
  {
    zep::fillError(ctx, zep::errRead, "read failed", "SlfFread",
                   file->path.c_str(), EIO);
    return -1;
  }
  size_t n = std::fread(buffer, 1, count, file->stream);
  // A short count alone means end of file and is returned as it is, 0 when nothing is left. The
  // error flag is cleared below because it is sticky: a later short read at the end would
  // otherwise be taken for a failure.
  if (n < count && std::ferror(file->stream))
  {
    zep::fillError(ctx, zep::errRead, "read failed", "SlfFread",
                   file->path.c_str(), errno);
    std::clearerr(file->stream);
    return -1;
  }
  return sb4(n);
}

sb4 SlfFwrite(SlfFile *file, const void *data, ub4 count, OsErrorContext *ctx,
              int)
{
  if (zep::injectFault(zep::Family::write))
  {
    zep::fillError(ctx, zep::errWrite, "write failed", "SlfFwrite",
                   file->path.c_str(), EIO);
    return -1;
  }
  size_t n = std::fwrite(data, 1, count, file->stream);
  if (n < count)
  {
    zep::fillError(ctx, zep::errWrite, "write failed", "SlfFwrite",
                   file->path.c_str(), errno);
    std::clearerr(file->stream);
    return -1;
  }
  // Counts bytes accepted by the stream, which may still sit in the buffer.
  return sb4(n);
}

sb4 SlfAccess(const char *path, int, int mode, OsErrorContext *ctx, int)
{
  // Bit 4 asks for reading and bit 2 for writing, so 6 asks for both; with neither bit set only
  // existence is tested.
  int how = (mode & 4 ? R_OK : 0) | (mode & 2 ? W_OK : 0);
  if (zep::accessPath(path, how ? how : F_OK) != 0)
  {
    zep::fillError(ctx, zep::errAccess, "access failed", "SlfAccess", path,
                   errno);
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

namespace
{
// A null target means the caller doesn't want that part. Others need room for 255 bytes, as longer
// parts are cut to 254 plus the terminator.
void copyPart(char *to, const char *from, size_t length)
{
  if (!to)
    return;
  if (length > 254)
    length = 254;
  std::memcpy(to, from, length);
  to[length] = 0;
}
} // namespace

// Splits at the last separator and then at the last dot after it: "/a/b.tar.gz" gives directory
// "/a/", name "b.tar" and extension "gz". A dot in a directory name is therefore never taken for
// an extension. The version is always empty.
extern "C" sword Slfpfn(char *name, char *directory, char *extension,
                        char *version, const char *path, int, int)
{
  const char *base = std::strrchr(path, ZEP_SEPARATOR);
  base = base ? base + 1 : path;
  const char *dot = std::strrchr(base, '.');
  copyPart(directory, path, size_t(base - path));
  copyPart(name, base, dot ? size_t(dot - base) : std::strlen(base));
  copyPart(extension, dot ? dot + 1 : "", dot ? std::strlen(dot + 1) : 0);
  copyPart(version, "", 0);
  return 0;
}

namespace zep
{
// Leaves size untouched when it returns false. Sizes that don't fit are capped, so a 5 GiB file
// gives 0xFFFFFFFF.
bool readableFileSize(const char *path, ub4 *size)
{
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, R_OK) != 0)
    return false;
  *size = st.st_size >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : ub4(st.st_size);
  return true;
}
} // namespace zep
