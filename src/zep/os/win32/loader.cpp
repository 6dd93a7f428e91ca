// The loader as the virtual file system layer sees it, on Win32:
// LoadLibraryExW and GetProcAddress, and the readable sections of the loaded
// module, where the data image is found by its marker.
//
// A data library named without a path is looked for, in this order, beside
// the program, in the system directory, in the Windows directory and in the
// directories on PATH that are absolute paths; never in the current
// directory, and never through a relative PATH entry, which names the
// current directory too: a zepei.dll that happens to lie where the tool is
// started would otherwise run its code in the tool. The file found is
// checked unloaded and then loaded by its full path, the libraries it
// imports looked for beside it, beside the program and in the system
// directory only.
#include "loader.h"

#include "internal.h"
#include "object_file.h"
#include "win32/wide.h"

#include <cstdint>
#include <vector>

namespace
{
std::string systemMessage(DWORD error)
{
  char text[256];
  if (slosDep2Mesg(error, text, sizeof text) == 1)
    return text;
  return "error " + std::to_string(error);
}

bool hasDirectoryPart(const std::string &path)
{
  return path.find_first_of("\\/:") != std::string::npos;
}

std::wstring directoryOf(const std::wstring &path)
{
  const size_t sep = path.rfind(L'\\');
  return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep);
}

std::wstring programDirectory()
{
  std::wstring path(MAX_PATH, L'\0');
  for (;;)
  {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0)
      return std::wstring();
    if (n < path.size())
      return directoryOf(path.substr(0, n));
    path.resize(path.size() * 2);
  }
}

std::wstring systemPath(UINT (WINAPI *get)(LPWSTR, UINT))
{
  wchar_t text[MAX_PATH];
  const UINT n = get(text, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(text, n) : std::wstring();
}

// A drive and its root (C:\x), or a UNC or \\?\ path; x, .\x and C:x
// depend on the current directory.
bool absoluteDirectory(const std::wstring &entry)
{
  if (entry.size() >= 3 && entry[1] == L':' && (entry[2] == L'\\' || entry[2] == L'/'))
    return true;
  return entry.size() >= 2 && (entry[0] == L'\\' || entry[0] == L'/') &&
         (entry[1] == L'\\' || entry[1] == L'/');
}

// The first file of that name in the search order, or "" when none. A
// library that a killed store left set aside is put back first.
std::wstring searchLibrary(const std::wstring &name)
{
  std::vector<std::wstring> directories = {programDirectory(),
                                           systemPath(GetSystemDirectoryW),
                                           systemPath(GetWindowsDirectoryW)};
  std::string path;
  if (zep::environmentValue("PATH", &path))
  {
    std::wstring wide;
    DWORD error = 0;
    if (zep::toWide(path.c_str(), &wide, &error))
      for (size_t at = 0; at <= wide.size();)
      {
        size_t end = wide.find(L';', at);
        if (end == std::wstring::npos)
          end = wide.size();
        std::wstring entry = wide.substr(at, end - at);
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
          entry = entry.substr(1, entry.size() - 2);
        if (absoluteDirectory(entry))
          directories.push_back(entry);
        at = end + 1;
      }
  }
  for (std::wstring directory : directories)
  {
    if (directory.empty())
      continue;
    if (directory.back() != L'\\')
      directory += L'\\';
    // The search renames nothing: a library a killed store set aside is put
    // back by the next store, never by a reader or a loading open.
    const std::wstring candidate = directory + name;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return candidate;
  }
  return std::wstring();
}
} // namespace

namespace
{
// What the loader acts on (headers, section table, data directories),
// checked in the file's bytes before the loader is asked to map them: first
// that the file holds everything its headers claim (a PE file shorter than
// that is mapped beyond its end), then the rest.
zep::ModuleFile checkBytes(const ub1 *bytes, unsigned long long size, const std::string &path,
                           std::string *why)
{
  std::string reason;
  sword code = zep::objectCheckExtent(bytes, size_t(size), &reason);
  if (code == 0 && bytes)
    code = zep::objectCheckLoadable(bytes, size_t(size), &reason);
  if (code == 0)
    return zep::ModuleFile::fine;
  *why = path + (code == ZEP_DATA_DAMAGED ? ": damaged library file: " : ": ") + reason;
  return code == ZEP_DATA_DAMAGED ? zep::ModuleFile::damaged : zep::ModuleFile::notLoadable;
}

// The file open at h, mapped read-only and checked.
zep::ModuleFile checkPe(HANDLE h, const std::string &path, std::string *why)
{
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
  {
    *why = path + ": not a regular file";
    return zep::ModuleFile::notLoadable;
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // An empty file cannot be mapped: its size alone says what it lacks.
  if (size == 0)
    return checkBytes(nullptr, 0, path, why);
  if (size > SIZE_MAX)
    return zep::ModuleFile::fine;
  HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping)
    return zep::ModuleFile::fine; // the loader reads it, or says why not
  const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  zep::ModuleFile result = zep::ModuleFile::fine;
  if (view)
  {
    result = checkBytes(static_cast<const ub1 *>(view), size, path, why);
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return result;
}
} // namespace


namespace zep
{

std::string moduleFileName(const char *path, const std::string &prefix)
{
  // A path without a directory part would make LoadLibrary search; the
  // caller meant the file in the current directory.
  if (path)
    return hasDirectoryPart(path) ? std::string(path) : std::string(".\\") + path;
  return prefix + ".dll";
}

void *moduleOpen(const std::string &file, CheckedFile *, std::string *why, bool *missing)
{
  std::wstring wide;
  DWORD error = 0;
  *missing = false;
  const bool searched = !hasDirectoryPart(file);
  if (!(searched ? toWide(file.c_str(), &wide, &error)
                 : widePath(file.c_str(), &wide, &error)))
  {
    *why = file + ": " + systemMessage(error);
    return nullptr;
  }
  if (searched)
  {
    const std::wstring found = searchLibrary(wide);
    if (found.empty())
    {
      *missing = true;
      *why = file + ": not found beside the program, in the system directories "
                    "or on PATH";
      return nullptr;
    }
    wide = found;
  }
  else
  {
    // The altered search below is only defined for a full path.
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
    if (n > 0 && n < MAX_PATH)
      wide.assign(full, n);
  }
  // A console tool reports a library that cannot be loaded; it never stops
  // for a dialog box.
  DWORD oldMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  // The libraries it imports are looked for beside it, beside the program
  // and in the system directory: never in the current directory or on PATH.
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                      LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  error = GetLastError();
  SetThreadErrorMode(oldMode, nullptr);
  if (module)
    return reinterpret_cast<void *>(module);

  const std::string where = searched ? printable(wide.data(), wide.size()) : file;
  *why = where + ": " + systemMessage(error);
  // "Module not found" also means that a library it imports is missing:
  // only a file that is not there is absent.
  if (error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ||
      error == ERROR_PATH_NOT_FOUND)
  {
    *missing = !searched && GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES;
    if (!*missing)
      *why += " (a library it imports cannot be found)";
  }
  return nullptr;
}

void *moduleSymbol(void *handle, const std::string &name)
{
  return reinterpret_cast<void *>(
      GetProcAddress(static_cast<HMODULE>(handle), name.c_str()));
}

void moduleClose(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

ModuleImage moduleFindImage(void *handle)
{
  // The module handle is the address where the image's headers are mapped,
  // in pages of their own.
  const ub1 *base = static_cast<const ub1 *>(handle);
  MEMORY_BASIC_INFORMATION headers;
  std::vector<ObjectSection> sections;
  if (VirtualQuery(base, &headers, sizeof headers) != sizeof headers ||
      !objectPeSections(base, headers.RegionSize, &sections))
    return {};
  for (const ObjectSection &section : sections)
  {
    if (!section.readable)
      continue;
    const ub1 *begin = base + section.address;
    if (const ub1 *at = findImageMarker(begin, section.size))
      return {at, size_t(begin + section.size - at)};
  }
  return {};
}

// PE files record no sizes of their symbols: the image check does without.
size_t moduleObjectSize(void *, const std::string &) { return 0; }

ModuleFile moduleCheckFile(const std::string &file, CheckedFile *, std::string *why)
{
  std::wstring wide;
  DWORD error = 0;
  if (hasDirectoryPart(file))
  {
    if (!widePath(file.c_str(), &wide, &error))
      return ModuleFile::fine; // moduleOpen says what is wrong with the name
  }
  else if (!toWide(file.c_str(), &wide, &error) ||
           (wide = searchLibrary(wide)).empty())
    return ModuleFile::fine;
  // A pipe is told by its name: opening it would take an instance from its
  // server, or wait for one.
  if (_wcsnicmp(wide.c_str(), L"\\\\.\\pipe\\", 9) == 0)
  {
    *why = file + ": not a regular file";
    return ModuleFile::notLoadable;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return ModuleFile::fine; // missing or unreadable: the loader says so
  const ModuleFile result = checkPe(h, file, why);
  CloseHandle(h);
  return result;
}

std::string moduleLocate(const std::string &file)
{
  if (hasDirectoryPart(file))
    return file;
  std::wstring wide;
  DWORD error = 0;
  if (!toWide(file.c_str(), &wide, &error))
    return {};
  const std::wstring found = searchLibrary(wide);
  std::string path;
  if (found.empty() || !toUtf8(found.c_str(), found.size(), &path))
    return {};
  return path;
}
} // namespace zep
