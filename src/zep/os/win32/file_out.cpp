// Writing files out on Windows: directories, the steps of writing a file
// whole under a temporary name that is then renamed into place, the working
// directory.
#include "os.h"
#include "win32/wide.h"

#include <cstring>
#include <string>

namespace
{
// Gives -1 in every case, so a caller can fill ctx and return in one statement; the error code is
// an argument, read before the fill makes calls of its own.
sb4 fail(OsErrorContext *ctx, sb4 code, const char *text, const char *call,
         const char *path, DWORD error)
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
    return fail(ctx, ZEP_MKDIR_FAILED, "mkdir failed", "SlfMakeDirec", path, error);
  if (CreateDirectoryW(wide.c_str(), nullptr))
    return 0;
  // Saved before the attribute query, which would overwrite it. A directory that already exists
  // counts as success, while a file of that name fails with the error of the creation.
  error = GetLastError();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return 0;
  return fail(ctx, ZEP_MKDIR_FAILED, "mkdir failed", "SlfMakeDirec", path, error);
}

sword SlfIsLink(const char *path)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
    return 0;
  // The attributes are those of the path itself, not of what it leads to, so junctions count as
  // links too. The invalid value has every bit set and must be ruled out before the flag is
  // tested.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
                 (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
             ? 1
             : 0;
}

sb4 slzchdir(const char *path, OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
    return fail(ctx, ZEP_CHDIR_FAILED, "chdir failed", "slzchdir", path, error);
  if (SetCurrentDirectoryW(wide.c_str()))
    return 0;
  return fail(ctx, ZEP_CHDIR_FAILED, "chdir failed", "slzchdir", path, GetLastError());
}

sb4 SlfAbsolutePath(const char *path, char *out, size_t limit, OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
    return fail(ctx, ZEP_CHDIR_FAILED, "path failed", "SlfAbsolutePath", path, error);
  std::wstring full;
  if (!zep::fullPath(wide, &full, &error))
    return fail(ctx, ZEP_CHDIR_FAILED, "path failed", "SlfAbsolutePath", path, error);
  std::string text;
  // The limit includes the terminating zero: a text of 10 bytes needs a limit of 11. On failure
  // out is left untouched.
  if (!zep::toUtf8(full.data(), full.size(), &text) || text.size() + 1 > limit)
    return fail(ctx, ZEP_CHDIR_FAILED, "path too long", "SlfAbsolutePath", path,
                ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

} // extern "C"

namespace
{
// The error of a create or rename refused because the name is taken, as
// the portable code knows it.
DWORD takenAsExists(DWORD error)
{
  return error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error;
}
} // namespace

bool zep::os::createNew(const std::string &path, Handle *handle, ub4 *error)
{
  std::wstring wide;
  DWORD why = 0;
  if (!zep::widePath(path.c_str(), &wide, &why))
  {
    *error = why;
    return false;
  }
  // CREATE_NEW makes the check for an existing file and the creation one step, so two writers
  // cannot both get the name. With no sharing, the handle must be closed before renameFile or
  // removeFile can work on the path.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    *error = takenAsExists(GetLastError());
    return false;
  }
  *handle = reinterpret_cast<Handle>(h);
  return true;
}

bool zep::os::writeSome(Handle handle, const char *data, size_t count, size_t *written,
                        ub4 *error)
{
  // WriteFile takes a 32-bit count, and a plain cast would turn 4 GiB into 0. A call for 3 GiB
  // writes at most 1 GiB, so the caller goes on from *written.
  const DWORD chunk = count > (1u << 30) ? DWORD(1u << 30) : DWORD(count);
  DWORD done = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle), data, chunk, &done, nullptr))
  {
    *error = GetLastError();
    return false;
  }
  // Success without progress would keep a caller's loop going forever. A count of 0 ends here as
  // well, so call this only with data left.
  if (done == 0)
  {
    *error = ERROR_WRITE_FAULT;
    return false;
  }
  *written = done;
  return true;
}

bool zep::os::closeHandle(Handle handle, ub4 *error)
{
  if (CloseHandle(reinterpret_cast<HANDLE>(handle)))
    return true;
  *error = GetLastError();
  return false;
}

bool zep::os::renameFile(const std::string &from, const std::string &to, bool replace,
                         ub4 *error)
{
  std::wstring wideFrom, wideTo;
  DWORD why = 0;
  if (!zep::widePath(from.c_str(), &wideFrom, &why) ||
      !zep::widePath(to.c_str(), &wideTo, &why))
  {
    *error = why;
    return false;
  }
  // Copying is not allowed for, so a move to another volume fails instead of becoming a copy that
  // could be seen half written.
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                  replace ? MOVEFILE_REPLACE_EXISTING : 0))
    return true;
  *error = takenAsExists(GetLastError());
  return false;
}

// Failure is not reported: a file that is missing or still held open without delete sharing is
// passed over silently.
void zep::os::removeFile(const std::string &path)
{
  std::wstring wide;
  DWORD error = 0;
  if (zep::widePath(path.c_str(), &wide, &error))
    DeleteFileW(wide.c_str());
}

unsigned long zep::os::processNumber() { return GetCurrentProcessId(); }
