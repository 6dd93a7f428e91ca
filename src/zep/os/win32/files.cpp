// Buffered file I/O and the access test of the ZEP runtime library on Win32.
// Each handle keeps one 64 KiB buffer, used for reading ahead or for
// collecting writes, so the tool's 2048-byte blocks cost no system call
// each. The logical position is kept apart from the handle's own pointer,
// which runs ahead by the bytes read into the buffer and behind by the bytes
// waiting to be written.
#include "os.h"
#include "win32/wide.h"

#include <cstring>
#include <string>
#include <vector>

struct SlfFile
{
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  std::vector<char> buffer;
  size_t readLength = 0; // bytes read ahead into the buffer
  size_t readIndex = 0;  // of which this many were handed out
  size_t writeLength = 0;
  sb8 position = 0; // where the caller is
};

namespace
{
constexpr size_t bufferSize = 64 * 1024;
constexpr sb4 failed = -1;

const char *pathOf(const SlfFile *file) { return file->path.c_str(); }

bool seekHandle(HANDLE handle, sb8 to)
{
  LARGE_INTEGER where;
  where.QuadPart = to;
  return SetFilePointerEx(handle, where, nullptr, FILE_BEGIN) != 0;
}

bool flushWrites(SlfFile *file, DWORD *error)
{
  if (file->writeLength == 0)
    return true;
  const size_t n = file->writeLength;
  file->writeLength = 0;
  return zep::writeAll(file->handle, file->buffer.data(), n, error);
}

// Puts the handle's pointer back at the caller's position, forgetting what
// was read ahead.
bool dropReadAhead(SlfFile *file, DWORD *error)
{
  if (file->readLength == file->readIndex)
  {
    file->readLength = file->readIndex = 0;
    return true;
  }
  file->readLength = file->readIndex = 0;
  if (!seekHandle(file->handle, file->position))
  {
    *error = GetLastError();
    return false;
  }
  return true;
}

bool readSome(HANDLE handle, char *to, size_t count, DWORD *got, DWORD *error)
{
  const DWORD chunk = count > 0x40000000 ? 0x40000000 : DWORD(count);
  if (!ReadFile(handle, to, chunk, got, nullptr))
  {
    *error = GetLastError();
    // Reading at the end of a pipe is the end of the data, not a failure.
    if (*error == ERROR_BROKEN_PIPE || *error == ERROR_HANDLE_EOF)
    {
      *got = 0;
      return true;
    }
    return false;
  }
  return true;
}
} // namespace

bool zep::writeAll(HANDLE handle, const char *data, size_t count, DWORD *error)
{
  while (count > 0)
  {
    const DWORD chunk = count > 0x40000000 ? 0x40000000 : DWORD(count);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr))
    {
      *error = GetLastError();
      return false;
    }
    if (written == 0)
    {
      *error = ERROR_WRITE_FAULT;
      return false;
    }
    data += written;
    count -= written;
  }
  return true;
}

SlfFile *zep::os::fileOpen(const char *path, int mode, OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
  {
    zep::fillWin32Error(ctx, ZEP_OPEN_FAILED, "open failed", "SlfFopen", path, error);
    return nullptr;
  }
  // The read-only attribute protects a file from writers even where the
  // file system would let this user write it (an administrator, a drive
  // shared from another system).
  if (mode == SLF_OPEN_UPDATE)
  {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    {
      zep::fillWin32Error(ctx, ZEP_OPEN_FAILED, "open failed", "SlfFopen", path,
                          ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  // Readers let others read, write and rename the file meanwhile, as Windows
  // tools do; a writer lets others only read it, and delete it: the writer
  // fills a store's copy, which its store removes when the run fails.
  const DWORD access =
      mode == SLF_OPEN_UPDATE ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const DWORD share = mode == SLF_OPEN_UPDATE
                          ? FILE_SHARE_READ | FILE_SHARE_DELETE
                          : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
  {
    zep::fillWin32Error(ctx, ZEP_OPEN_FAILED, "open failed", "SlfFopen", path,
                        GetLastError());
    return nullptr;
  }
  auto *file = new SlfFile;
  file->handle = handle;
  file->path = path;
  file->buffer.resize(bufferSize);
  return file;
}

const char *zep::os::filePath(const SlfFile *file) { return pathOf(file); }

sb4 zep::os::fileClose(SlfFile *file, OsErrorContext *ctx)
{
  DWORD error = 0;
  bool ok = flushWrites(file, &error);
  if (!CloseHandle(file->handle) && ok)
  {
    error = GetLastError();
    ok = false;
  }
  if (!ok)
    zep::fillWin32Error(ctx, ZEP_CLOSE_FAILED, "close failed", "SlfFclose", pathOf(file),
                        error);
  delete file;
  return ok ? 0 : failed;
}

sb4 zep::os::fileSeek(SlfFile *file, int origin, sb8 offset, OsErrorContext *ctx)
{
  DWORD error = 0;
  if (!flushWrites(file, &error))
  {
    zep::fillWin32Error(ctx, ZEP_SEEK_FAILED, "seek failed", "SlfFseekn", pathOf(file),
                        error);
    return failed;
  }
  sb8 base = 0;
  if (origin == SLF_SEEK_CURRENT)
    base = file->position;
  else if (origin == SLF_SEEK_END)
  {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size))
    {
      zep::fillWin32Error(ctx, ZEP_SEEK_FAILED, "seek failed", "SlfFseekn", pathOf(file),
                          GetLastError());
      return failed;
    }
    base = size.QuadPart;
  }
  const sb8 target = base + offset;
  if (target < 0)
  {
    zep::fillWin32Error(ctx, ZEP_SEEK_FAILED, "seek failed", "SlfFseekn", pathOf(file),
                        ERROR_NEGATIVE_SEEK);
    return failed;
  }
  file->readLength = file->readIndex = 0;
  if (!seekHandle(file->handle, target))
  {
    zep::fillWin32Error(ctx, ZEP_SEEK_FAILED, "seek failed", "SlfFseekn", pathOf(file),
                        GetLastError());
    return failed;
  }
  file->position = target;
  return 0;
}

sb8 zep::os::fileTell(SlfFile *file, OsErrorContext *) { return file->position; }

sb4 zep::os::fileRead(SlfFile *file, void *buffer, ub4 count, OsErrorContext *ctx)
{
  DWORD error = 0;
  if (!flushWrites(file, &error))
  {
    zep::fillWin32Error(ctx, ZEP_READ_FAILED, "read failed", "SlfFread", pathOf(file),
                        error);
    return failed;
  }
  if (count > 0x7FFFFFFFu)
    count = 0x7FFFFFFFu;
  char *to = static_cast<char *>(buffer);
  size_t done = 0;
  while (done < count)
  {
    if (file->readIndex < file->readLength)
    {
      size_t n = file->readLength - file->readIndex;
      if (n > count - done)
        n = count - done;
      std::memcpy(to + done, file->buffer.data() + file->readIndex, n);
      file->readIndex += n;
      done += n;
      file->position += sb8(n);
      continue;
    }
    DWORD got = 0;
    const bool direct = count - done >= bufferSize;
    if (!readSome(file->handle, direct ? to + done : file->buffer.data(),
                  direct ? count - done : bufferSize, &got, &error))
    {
      file->readLength = file->readIndex = 0;
      zep::fillWin32Error(ctx, ZEP_READ_FAILED, "read failed", "SlfFread", pathOf(file),
                          error);
      return failed;
    }
    if (got == 0)
      break;
    if (direct)
    {
      done += got;
      file->position += got;
    }
    else
    {
      file->readLength = got;
      file->readIndex = 0;
    }
  }
  return sb4(done);
}

sb4 zep::os::fileWrite(SlfFile *file, const void *data, ub4 count, OsErrorContext *ctx)
{
  DWORD error = 0;
  if (count > 0x7FFFFFFFu)
    count = 0x7FFFFFFFu;
  const char *from = static_cast<const char *>(data);
  bool ok = dropReadAhead(file, &error);
  if (ok && file->writeLength + count > bufferSize)
    ok = flushWrites(file, &error);
  if (ok && count >= bufferSize)
    ok = zep::writeAll(file->handle, from, count, &error);
  else if (ok)
  {
    std::memcpy(file->buffer.data() + file->writeLength, from, count);
    file->writeLength += count;
  }
  if (!ok)
  {
    zep::fillWin32Error(ctx, ZEP_WRITE_FAILED, "write failed", "SlfFwrite", pathOf(file),
                        error);
    return failed;
  }
  file->position += count;
  return sb4(count);
}

extern "C" {

// Windows has no early write-out to start: FlushFileBuffers before the
// rename does all of it.
sb4 SlfFwriteOut(SlfFile *file, OsErrorContext *ctx)
{
  DWORD error = 0;
  if (!flushWrites(file, &error))
  {
    zep::fillWin32Error(ctx, ZEP_WRITE_FAILED, "write failed", "SlfFwriteOut",
                        pathOf(file), error);
    return failed;
  }
  return 0;
}

sword SlfFkind(SlfFile *file, OsErrorContext *) { return zep::handleKind(file->handle); }

sb4 SlfAccess(const char *path, int, int mode, OsErrorContext *ctx, int)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
  {
    zep::fillWin32Error(ctx, ZEP_ACCESS_FAILED, "access failed", "SlfAccess", path,
                        error);
    return failed;
  }
  // Opening the file is the only true test of what its access control list
  // allows; directories need the backup-semantics flag to be opened at all.
  DWORD access = (mode & SLF_ACCESS_READ ? GENERIC_READ : 0) |
                 (mode & SLF_ACCESS_WRITE ? GENERIC_WRITE : 0);
  HANDLE handle =
      CreateFileW(wide.c_str(), access ? access : FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
  {
    zep::fillWin32Error(ctx, ZEP_ACCESS_FAILED, "access failed", "SlfAccess", path,
                        GetLastError());
    return failed;
  }
  CloseHandle(handle);
  return 0;
}

sword SlfIsDirectory(const char *path)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
    return 0;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
             ? 1
             : 0;
}

} // extern "C"

namespace zep
{
bool readableFileSize(const char *path, ub4 *size)
{
  std::wstring wide;
  DWORD error = 0;
  if (!widePath(path, &wide, &error))
    return false;
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(handle, &info) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  if (!ok)
    return false;
  *size = info.nFileSizeHigh ? 0xFFFFFFFFu : info.nFileSizeLow;
  return true;
}
} // namespace zep
