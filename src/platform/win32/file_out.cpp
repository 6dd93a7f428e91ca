// Writing files out whole on Windows: directories, a file written under a
// temporary name and renamed into place, the working directory.
#include "wide.h"

#include <string>

namespace
{
// Fills ctx and yields the -1 that callers return directly; error is passed in because later
// system calls can overwrite the thread's last error.
sb4 fail(OsErrorContext *ctx, sb4 code, const char *text, const char *call, const char *path,
         DWORD error)
{
  zep::fillWin32Error(ctx, code, text, call, path, error);
  return -1;
}
} // namespace

extern "C" {

sb4 SlfMakeDirectory(const char *path, OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
    return fail(ctx, zep::errWrite, "mkdir failed", "SlfMakeDirec", path, error);
  if (CreateDirectoryW(wide.c_str(), nullptr))
    return 0;
  error = GetLastError();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // An existing directory counts as success, so repeated calls are harmless; a plain file of that
  // name still fails with the error saved before the attribute query.
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return 0;
  return fail(ctx, zep::errWrite, "mkdir failed", "SlfMakeDirec", path, error);
}

sword SlfIsLink(const char *path)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
    return 0;
  // The attributes are those of the link itself, not of its target, so a dangling link still gives
  // 1. A missing path gives 0.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
             ? 1
             : 0;
}

// Returns 0 when written, 1 when the target exists and replace is 0, and -1 with ctx filled on
// failure. The target is touched only by the final rename, so a failed write leaves its old
// contents.
sb4 SlfWriteWhole(const char *path, const void *data, size_t size, int replace,
                  OsErrorContext *ctx)
{
  const std::string target = path;
  const size_t slash = target.find_last_of("\\/");
  // Keeps the separator: "out\a.c" splits into "out\" and "a.c", and process 1234 first tries
  // "out\.a.c.tarvek-1234-0". Staying in the target's directory keeps the rename on one volume,
  // which MoveFileExW needs without its copy flag.
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = target.substr(dir.size());
  std::wstring wideTarget;
  DWORD error = 0;
  if (!zep::widePath(path, &wideTarget, &error))
    return fail(ctx, zep::errOpen, "open failed", "SlfWriteWhol", path, error);
  std::string temporary;
  std::wstring wideTemporary;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 100; ++attempt)
  {
    temporary = dir + "." + name + ".tarvek-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(attempt);
    if (!zep::widePath(temporary.c_str(), &wideTemporary, &error))
      break;
    h = CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    // Only a name already taken is worth another attempt number; other errors end the loop.
    if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS &&
        error != ERROR_ALREADY_EXISTS)
      break;
  }
  if (h == INVALID_HANDLE_VALUE)
    return fail(ctx, zep::errOpen, "open failed", "SlfWriteWhol", temporary.c_str(), error);
  const char *p = static_cast<const char *>(data);
  size_t left = size;
  bool written = true;
  while (left && written)
  {
    // WriteFile counts in a DWORD, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes 1, 1 and 0.5.
    const DWORD chunk = left > (1u << 30) ? DWORD(1u << 30) : DWORD(left);
    DWORD done = 0;
    written = WriteFile(h, p, chunk, &done, nullptr) && done > 0;
    if (!written)
      error = GetLastError();
    p += done;
    left -= done;
  }
  // The handle is closed even after a failed write, but a close error is recorded only if no write
  // error came first.
  if (!CloseHandle(h) && written)
  {
    written = false;
    error = GetLastError();
  }
  if (!written)
  {
    DeleteFileW(wideTemporary.c_str());
    return fail(ctx, zep::errWrite, "write failed", "SlfWriteWhol", path, error);
  }
  if (!MoveFileExW(wideTemporary.c_str(), wideTarget.c_str(),
                   replace ? MOVEFILE_REPLACE_EXISTING : 0))
  {
    error = GetLastError();
    DeleteFileW(wideTemporary.c_str());
    // This outcome leaves ctx unfilled.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
      return 1;
    return fail(ctx, zep::errReplace, "rename failed", "SlfWriteWhol", path, error);
  }
  return 0;
}

sb4 slzchdir(const char *path, OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
    return fail(ctx, zep::errAccess, "chdir failed", "slzchdir", path, error);
  if (SetCurrentDirectoryW(wide.c_str()))
    return 0;
  return fail(ctx, zep::errAccess, "chdir failed", "slzchdir", path, GetLastError());
}

} // extern "C"
