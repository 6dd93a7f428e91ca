// What a path names on Win32, links followed: its kind and its identity. A
// named pipe is told by its name alone, since opening one would take an
// instance from its server. Devices (NUL, CON, COM1) and pipes are what a
// character device or a FIFO is on POSIX: nothing a reader of regular files
// may be given.
#include "win32/wide.h"

namespace
{
// A handle that only tells what the path is: no access is asked for.
HANDLE openForQuery(const char *path, const char *call, OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (zep::widePath(path, &wide, &error))
  {
    h = CreateFileW(wide.c_str(), 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    error = GetLastError();
  }
  if (h == INVALID_HANDLE_VALUE)
    zep::fillWin32Error(ctx, ZEP_KIND_FAILED, "stat failed", call, path, error);
  return h;
}
} // namespace

sword zep::handleKind(HANDLE handle)
{
  BY_HANDLE_FILE_INFORMATION info;
  switch (GetFileType(handle))
  {
  case FILE_TYPE_DISK:
    if (!GetFileInformationByHandle(handle, &info))
      return SLF_KIND_OTHER;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? SLF_KIND_DIRECTORY
                                                              : SLF_KIND_REGULAR;
  case FILE_TYPE_CHAR:
    return SLF_KIND_CHARACTER;
  case FILE_TYPE_PIPE:
    return SLF_KIND_FIFO;
  default:
    return SLF_KIND_OTHER;
  }
}

extern "C" {

sword SlfFileKind(const char *path, OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  if (zep::widePath(path, &wide, &error) && zep::isPipeName(wide))
    return SLF_KIND_FIFO;
  HANDLE h = openForQuery(path, "SlfFileKind", ctx);
  if (h == INVALID_HANDLE_VALUE)
    return SLF_KIND_MISSING;
  const sword kind = zep::handleKind(h);
  CloseHandle(h);
  return kind;
}

sb4 SlfFileIdentity(const char *path, sb8 *volume, sb8 *number, OsErrorContext *ctx)
{
  HANDLE h = openForQuery(path, "SlfFileIdentity", ctx);
  if (h == INVALID_HANDLE_VALUE)
    return -1;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok)
  {
    zep::fillWin32Error(ctx, ZEP_KIND_FAILED, "stat failed", "SlfFileIdentity", path,
                        error);
    return -1;
  }
  *volume = sb8(info.dwVolumeSerialNumber);
  *number = sb8((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                info.nFileIndexLow);
  return 0;
}

} // extern "C"
