// The loader as the virtual file system layer sees it, on Win32:
// LoadLibraryW and GetProcAddress, and the readable sections of the loaded
// module, where the data image is found by its marker. A data library named
// without a path is searched the way Windows searches for any DLL.
#include "win32/wide.h"

#include <cstring>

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
  const bool searched = !hasDirectoryPart(file);
  if (!(searched ? toWide(file.c_str(), &wide, &error)
                 : widePath(file.c_str(), &wide, &error)))
  {
    *why = file + ": " + systemMessage(error);
    *missing = false;
    return nullptr;
  }
  // A console tool reports a library that cannot be loaded; it never stops
  // for a dialog box.
  DWORD oldMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  HMODULE module = LoadLibraryW(wide.c_str());
  error = GetLastError();
  SetThreadErrorMode(oldMode, nullptr);
  if (module)
    return reinterpret_cast<void *>(module);

  *why = file + ": " + systemMessage(error);
  // "Module not found" also means that a library it imports is missing:
  // only a file that is nowhere to be found is absent.
  *missing = false;
  if (error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ||
      error == ERROR_PATH_NOT_FOUND)
  {
    if (searched)
    {
      wchar_t found[MAX_PATH];
      *missing = SearchPathW(nullptr, wide.c_str(), nullptr, MAX_PATH, found,
                             nullptr) == 0;
    }
    else
      *missing = GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES;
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
