// The loader as the virtual file system layer sees it, on Win32:
// LoadLibraryW and GetProcAddress, and the readable sections of the loaded
// module, where the data image is found by its marker.
//
// A data library named without a path is searched in the order Windows
// searches for any DLL (the program's directory, the system directories, the
// directories on PATH) but not in the current directory: a zepei.dll that
// happens to lie where the tool is started would otherwise run its code in
// the tool. The search is done here and the file found is loaded by its
// full path, so the process's own DLL search settings stay as they are.
#include "win32/wide.h"

#include <cstring>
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

// The first file of that name in the search order, or "" when none.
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
        if (!entry.empty())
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
    const std::wstring candidate = directory + name;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return candidate;
  }
  return std::wstring();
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

void *moduleOpen(const std::string &file, std::string *why, bool *missing)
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
  // The libraries it imports are looked for beside it first.
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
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
  // The module handle is the address where the image's headers are mapped.
  const ub1 *base = static_cast<const ub1 *>(handle);
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, base, sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE)
    return {};
  const ub1 *nt = base + dos.e_lfanew;
  DWORD signature;
  IMAGE_FILE_HEADER header;
  std::memcpy(&signature, nt, sizeof signature);
  std::memcpy(&header, nt + sizeof signature, sizeof header);
  if (signature != IMAGE_NT_SIGNATURE)
    return {};
  const ub1 *sections = nt + sizeof signature + sizeof header + header.SizeOfOptionalHeader;
  for (WORD i = 0; i < header.NumberOfSections; ++i)
  {
    IMAGE_SECTION_HEADER section;
    std::memcpy(&section, sections + i * sizeof section, sizeof section);
    if (!(section.Characteristics & IMAGE_SCN_MEM_READ))
      continue;
    // The whole virtual size is mapped: what the file does not hold is
    // zero-filled.
    const size_t length =
        section.Misc.VirtualSize ? section.Misc.VirtualSize : section.SizeOfRawData;
    const ub1 *begin = base + section.VirtualAddress;
    if (const ub1 *at = findImageMarker(begin, length))
      return {at, size_t(begin + length - at)};
  }
  return {};
}

} // namespace zep
