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
//
// The file is opened once, for the check, by a handle that lets others
// read it and nothing more: from the check until LoadLibrary returns nobody
// can write, rename or delete it, so the path still names the file checked
// when the loader opens it. (A store that sets a loaded library aside
// waits for that moment to pass.) While the module stays loaded the file is
// held without write sharing alone, so that a store can still set it aside.
// The loader hands back a module it already holds under the same path even
// when the path names another file by now: each module the runtime loaded
// is kept with the identity of the file checked for it (volume serial number
// and file index), a module handed back is compared by it, and one of
// another file is refused, the cause named.
#include "loader.h"

#include "internal.h"
#include "object_file.h"
#include "win32/beside.h"
#include "win32/wide.h"

#include <cstdint>
#include <psapi.h>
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

std::wstring systemPath(UINT(WINAPI *get)(LPWSTR, UINT))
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
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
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
zep::ModuleFile checkBytes(const ub1 *bytes, unsigned long long size,
                           const std::string &path, std::string *why)
{
  std::string reason;
  sword code = zep::objectCheckExtent(bytes, size_t(size), &reason);
  if (code == 0 && bytes)
    code = zep::objectCheckLoadable(bytes, size_t(size), &reason);
  if (code == 0)
    return zep::ModuleFile::fine;
  *why = path + (code == ZEP_DATA_DAMAGED ? ": damaged library file: " : ": ") + reason;
  return code == ZEP_DATA_DAMAGED ? zep::ModuleFile::damaged
                                  : zep::ModuleFile::notLoadable;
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

namespace
{
using zep::os::busyPause;
using zep::os::busyTries;
using zep::os::FileIdentity;
using zep::os::sameFile;

// A module as the runtime holds it: the loader's handle, the file checked
// and loaded (held open) with its identity, and how many opens share it.
struct LoadedModule
{
  HMODULE module = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  FileIdentity identity;
  unsigned opens = 0;
};

std::vector<LoadedModule *> &live = *new std::vector<LoadedModule *>;

// Recursive: a library's DllMain may open another one.
CRITICAL_SECTION &liveLock()
{
  static CRITICAL_SECTION *lock = [] {
    auto *made = new CRITICAL_SECTION;
    InitializeCriticalSection(made);
    return made;
  }();
  return *lock;
}

struct LiveLocked
{
  LiveLocked() { EnterCriticalSection(&liveLock()); }
  ~LiveLocked() { LeaveCriticalSection(&liveLock()); }
  LiveLocked(const LiveLocked &) = delete;
  LiveLocked &operator=(const LiveLocked &) = delete;
};

LoadedModule *loaded(void *handle) { return static_cast<LoadedModule *>(handle); }

bool stillLoaded(HMODULE module)
{
  HMODULE found = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(module), &found) &&
         found == module;
}

void forget(LoadedModule *record)
{
  if (record->file != INVALID_HANDLE_VALUE)
    CloseHandle(record->file);
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i] == record)
      live.erase(live.begin() + long(i));
  delete record;
}

// Records kept for modules that an open outside the runtime held on to, and
// that are gone since: their address may come back for another module.
void forgetUnloaded()
{
  for (size_t i = live.size(); i-- > 0;)
    if (live[i]->opens == 0 && !stillLoaded(live[i]->module))
      forget(live[i]);
}

LoadedModule *recordOf(HMODULE module)
{
  for (LoadedModule *record : live)
    if (record->module == module)
      return record;
  return nullptr;
}

// Whether a module loaded outside the runtime is mapped from the file of
// that identity, by the name the system gives the mapping; true when that
// cannot be told, the loader's word taken then.
bool mappedFrom(HMODULE module, const FileIdentity &identity)
{
  std::wstring name(MAX_PATH * 4, L'\0');
  const DWORD n =
      GetMappedFileNameW(GetCurrentProcess(), module, name.data(), DWORD(name.size()));
  if (n == 0 || n >= name.size())
    return true;
  name.resize(n);
  HANDLE h = CreateFileW((L"\\\\?\\GLOBALROOT" + name).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return true;
  FileIdentity mapped;
  const bool told = zep::os::handleIdentity(h, &mapped);
  CloseHandle(h);
  return !told || sameFile(mapped, identity);
}

// Opens the file to be checked and loaded: others may read it, nobody may
// write, rename or delete it until the handle is closed. A store's rename
// that holds the file for a moment is waited for.
HANDLE openHeld(const std::wstring &path, DWORD *error)
{
  for (int attempt = 0;; ++attempt)
  {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return h;
    *error = GetLastError();
    if (*error != ERROR_SHARING_VIOLATION || attempt + 1 == busyTries)
      return h;
    Sleep(busyPause);
  }
}

// The full path of the file to check and load: the path given, or where the
// search finds a bare name (error 0 when it finds none). The altered search
// of the libraries it imports is only defined for a full path.
bool locate(const std::string &file, std::wstring *wide, DWORD *error)
{
  if (hasDirectoryPart(file))
  {
    if (!zep::widePath(file.c_str(), wide, error))
      return false;
  }
  else if (!zep::toWide(file.c_str(), wide, error) ||
           (*wide = searchLibrary(*wide)).empty())
    return false;
  std::wstring full;
  if (zep::fullPath(*wide, &full, error))
    *wide = full;
  return true;
}

// LoadLibraryExW of a full path, never stopping for a dialog box.
HMODULE loadPath(const std::wstring &path, DWORD *error)
{
  DWORD oldMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  // The libraries it imports are looked for beside it, beside the program
  // and in the system directory: never in the current directory or on PATH.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                      LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  *error = GetLastError();
  SetThreadErrorMode(oldMode, nullptr);
  return module;
}

// Why a file that was never checked is not loaded: not found, or not opened.
void *notChecked(const std::string &file, const zep::CheckedFile &checked,
                 std::string *why, bool *missing)
{
  const DWORD error = DWORD(checked.error);
  if (error == 0)
  {
    *missing = true;
    *why = file + ": not found beside the program, in the system directories or on PATH";
    return nullptr;
  }
  *missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  // As the loader says it of a file that is not there.
  *why = file + ": " + systemMessage(*missing ? ERROR_MOD_NOT_FOUND : error);
  return nullptr;
}

// The loader's refusal of a file that was checked.
void *notLoaded(const std::string &file, DWORD error, std::string *why)
{
  *why = file + ": " + systemMessage(error);
  // "Module not found" also means that a library it imports is missing.
  if (error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ||
      error == ERROR_PATH_NOT_FOUND)
    *why += " (a library it imports cannot be found)";
  return nullptr;
}

// The record of the module the loader gave for the file held, checked as
// being of that file; null with why filled (the module released) otherwise.
LoadedModule *keepModule(HMODULE module, bool loadedBefore, HANDLE held,
                         const std::string &file, std::string *why)
{
  FileIdentity identity;
  zep::os::handleIdentity(held, &identity);
  LoadedModule *record = recordOf(module);
  const bool same = record ? sameFile(record->identity, identity)
                           : !loadedBefore || mappedFrom(module, identity);
  if (!same)
  {
    FreeLibrary(module);
    CloseHandle(held);
    *why = file + ": cannot be loaded: the loader holds a module of another file under "
                  "its name (the file was replaced while the old one stayed loaded)";
    return nullptr;
  }
  if (record)
  {
    ++record->opens;
    CloseHandle(held);
    return record;
  }
  // Held while loaded without write sharing only: a store may set it aside.
  HANDLE kept = ReOpenFile(held, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  CloseHandle(held);
  record = new LoadedModule{module, kept, identity, 1};
  live.push_back(record);
  return record;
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

void *moduleOpen(const std::string &file, CheckedFile *checked, std::string *why,
                 bool *missing)
{
  *missing = false;
  HANDLE held = static_cast<HANDLE>(checked->handle);
  const std::string located = checked->located;
  const CheckedFile never = *checked;
  *checked = CheckedFile{};
  if (!held)
    return notChecked(file, never, why, missing);
  std::wstring path;
  DWORD error = 0;
  if (!toWide(located.c_str(), &path, &error))
  {
    CloseHandle(held);
    *why = file + ": " + systemMessage(error);
    return nullptr;
  }
  const LiveLocked lock;
  forgetUnloaded();
  HMODULE before = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &before);
  HMODULE module = loadPath(path, &error);
  if (!module)
  {
    CloseHandle(held);
    return notLoaded(hasDirectoryPart(file) ? file : located, error, why);
  }
  return keepModule(module, before != nullptr, held, file, why);
}

void *moduleSymbol(void *handle, const std::string &name)
{
  return reinterpret_cast<void *>(GetProcAddress(loaded(handle)->module, name.c_str()));
}

void moduleClose(void *handle)
{
  LoadedModule *record = loaded(handle);
  const LiveLocked lock;
  FreeLibrary(record->module);
  if (--record->opens > 0)
    return;
  // Still loaded by an open outside the runtime: its record stays, so that
  // the module is still told from a new file under its name.
  if (!stillLoaded(record->module))
    forget(record);
}

ModuleImage moduleFindImage(void *handle)
{
  // The module handle is the address where the image's headers are mapped,
  // in pages of their own.
  const ub1 *base = reinterpret_cast<const ub1 *>(loaded(handle)->module);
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

ModuleFile moduleCheckFile(const std::string &file, CheckedFile *checked,
                           std::string *why)
{
  *checked = CheckedFile{};
  std::wstring wide;
  DWORD error = 0;
  if (!locate(file, &wide, &error))
  {
    checked->error = int(error); // moduleOpen says what is wrong
    return ModuleFile::fine;
  }
  // A pipe is told by its name: opening it would take an instance from its
  // server, or wait for one.
  if (zep::isPipeName(wide))
  {
    *why = file + ": not a regular file";
    return ModuleFile::notLoadable;
  }
  HANDLE h = openHeld(wide, &error);
  if (h == INVALID_HANDLE_VALUE)
  {
    checked->error = int(error); // missing or unreadable: moduleOpen says so
    return ModuleFile::fine;
  }
  const ModuleFile result = checkPe(h, file, why);
  if (result != ModuleFile::fine)
  {
    CloseHandle(h);
    return result;
  }
  if (!toUtf8(wide.data(), wide.size(), &checked->located))
  {
    CloseHandle(h); // cannot happen: the name came from UTF-8
    checked->error = ERROR_INVALID_NAME;
    return ModuleFile::fine;
  }
  checked->handle = h;
  zep::runHook("library-checked");
  return ModuleFile::fine;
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
