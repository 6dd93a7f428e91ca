// Held directories on Windows. Each is a handle opened with backup semantics
// and without delete sharing: while it is open nobody can rename, remove or
// replace the directory, nor (Windows refuses to rename a directory with
// anything open below it) any directory above it. The path that reached it
// therefore names that very directory until it is released, and the steps
// below it use that path, made absolute in the \\?\ form so that it is
// taken as it stands and never shortened. A directory below a held one is
// opened with FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a reparse
// point (a symbolic link or a junction), as are names Windows would change.
#include "os.h"
#include "win32/temporaries.h"
#include "win32/wide.h"

struct zep::os::HeldDir
{
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring path; // absolute, \\?\ form
};

namespace
{
const DWORD shareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

DWORD takenAsExists(DWORD error)
{
  return error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error;
}

// The absolute \\?\ form of a path as widePath gives it.
bool absoluteForm(const std::wstring &path, std::wstring *out, DWORD *error)
{
  if (path.rfind(L"\\\\?\\", 0) == 0)
  {
    *out = path;
    return true;
  }
  std::wstring full;
  if (!zep::fullPath(path, &full, error))
    return false;
  while (full.size() > 3 && full.back() == L'\\')
    full.pop_back();
  if (full.rfind(L"\\\\.\\", 0) == 0)
  {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  *out =
      full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  return true;
}

// The wide form of one component below dir; names Windows would change are
// refused, since the \\?\ form would keep them as they are.
bool childPath(const zep::os::HeldDir *dir, const std::string &name, std::wstring *out,
               DWORD *error)
{
  std::wstring wide;
  if (!zep::toWide(name.c_str(), &wide, error))
    return false;
  if (zep::reservedComponent(wide))
  {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  *out = dir->path + (dir->path.back() == L'\\' ? L"" : L"\\") + wide;
  return true;
}

zep::os::HeldDir *openHeld(const std::wstring &path, bool refuseReparse, bool *isLink,
                           ub4 *error)
{
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (refuseReparse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              shareAllButDelete, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
  {
    *error = GetLastError();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD why = 0;
  if (!GetFileInformationByHandle(handle, &info))
    why = GetLastError();
  else if (refuseReparse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
  {
    *isLink = true;
    why = ERROR_CANT_ACCESS_FILE;
  }
  else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    why = ERROR_DIRECTORY;
  if (why)
  {
    CloseHandle(handle);
    *error = why;
    return nullptr;
  }
  auto *dir = new zep::os::HeldDir;
  dir->handle = handle;
  dir->path = path;
  return dir;
}
} // namespace

zep::os::HeldDir *zep::os::holdDirectory(const char *path, ub4 *error)
{
  std::wstring wide, full;
  DWORD why = 0;
  if (!zep::widePath(path, &wide, &why) || !absoluteForm(wide, &full, &why))
  {
    *error = why;
    return nullptr;
  }
  bool isLink = false;
  return openHeld(full, false, &isLink, error);
}

zep::os::HeldDir *zep::os::holdDirectoryAt(HeldDir *parent, const std::string &name,
                                           bool make, bool *isLink, ub4 *error)
{
  std::wstring path;
  DWORD why = 0;
  if (!childPath(parent, name, &path, &why))
  {
    *error = why;
    return nullptr;
  }
  if (make && !CreateDirectoryW(path.c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
  {
    *error = GetLastError();
    return nullptr;
  }
  return openHeld(path, true, isLink, error);
}

void zep::os::releaseDirectory(HeldDir *dir)
{
  if (!dir)
    return;
  CloseHandle(dir->handle);
  delete dir;
}

bool zep::os::identityAt(HeldDir *dir, const std::string &name, FileIdentity *identity,
                         ub4 *error)
{
  std::wstring path;
  DWORD why = 0;
  if (!childPath(dir, name, &path, &why))
  {
    *error = why;
    return false;
  }
  HANDLE handle = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
  {
    why = GetLastError();
    if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND)
      return true;
    *error = why;
    return false;
  }
  const bool known = handleIdentity(reinterpret_cast<Handle>(handle), identity, error);
  CloseHandle(handle);
  return known;
}

bool zep::os::createNewAt(HeldDir *dir, const std::string &name, Handle *handle,
                          ub4 *error)
{
  std::wstring path;
  DWORD why = 0;
  if (!childPath(dir, name, &path, &why))
  {
    *error = why;
    return false;
  }
  // Delete sharing lets the console's handler remove it (temporaries.h).
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    *error = takenAsExists(GetLastError());
    return false;
  }
  zep::watchTemporary(path);
  *handle = reinterpret_cast<Handle>(h);
  return true;
}

bool zep::os::handleIdentity(Handle handle, FileIdentity *identity, ub4 *error)
{
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info))
  {
    *error = GetLastError();
    return false;
  }
  identity->volume = info.dwVolumeSerialNumber;
  identity->number =
      (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity->known = true;
  return true;
}

bool zep::os::renameAt(HeldDir *dir, const std::string &from, const std::string &to,
                       bool replace, ub4 *error)
{
  std::wstring source, target;
  DWORD why = 0;
  if (!childPath(dir, from, &source, &why) || !childPath(dir, to, &target, &why))
  {
    *error = why;
    return false;
  }
  if (MoveFileExW(source.c_str(), target.c_str(),
                  replace ? MOVEFILE_REPLACE_EXISTING : 0))
  {
    zep::unwatchTemporary(source);
    return true;
  }
  *error = takenAsExists(GetLastError());
  return false;
}

void zep::os::removeAt(HeldDir *dir, const std::string &name)
{
  std::wstring path;
  DWORD why = 0;
  if (childPath(dir, name, &path, &why))
  {
    DeleteFileW(path.c_str());
    zep::unwatchTemporary(path);
  }
}
