// Mapping a file read-only on Windows (mapped_file.h).
#include "mapped_file.h"

#include "wide.h"

namespace zep
{

namespace
{
// Falls back to the bare number, as in "error 5", when slosDep2Mesg has no text to give, which
// includes code 0.
std::string reason(DWORD error)
{
  char text[256];
  if (slosDep2Mesg(error, text, sizeof text) == 1)
    return text;
  return "error " + std::to_string(error);
}
} // namespace

// The reset comes first, so every result but mapped leaves *file empty; *why is written only on
// those. A view still held in *file would be lost here, so unmap it before reuse.
MapResult mapFileReadOnly(const std::string &path, MappedFile *file, std::string *why)
{
  *file = MappedFile{};
  std::wstring wide;
  DWORD error = 0;
  if (!widePath(path.c_str(), &wide, &error))
  {
    *why = path + ": " + reason(error);
    return MapResult::failed;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    // Saved at once, because the calls below can overwrite the thread's last error.
    error = GetLastError();
    *why = path + ": " + reason(error);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return MapResult::missing;
    // A directory cannot be opened this way at all.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    {
      *why = path + ": not a regular file";
      return MapResult::notRegular;
    }
    return MapResult::failed;
  }
  LARGE_INTEGER size;
  // Pipes and consoles can be opened by name too, but only a disk file has contents to map.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size))
  {
    *why = path + ": not a regular file";
    CloseHandle(h);
    return MapResult::notRegular;
  }
  file->size = size_t(size.QuadPart);
  // CreateFileMappingW refuses a file of length zero, so an empty file counts as mapped with size
  // 0 and no view.
  if (file->size > 0)
  {
    HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void *at = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!at)
    {
      *why = path + ": cannot map the file: " + reason(GetLastError());
      if (mapping)
        CloseHandle(mapping);
      CloseHandle(h);
      *file = MappedFile{};
      return MapResult::failed;
    }
    CloseHandle(mapping); // the view keeps the mapping and the file
    file->bytes = static_cast<const ub1 *>(at);
  }
  CloseHandle(h);
  return MapResult::mapped;
}

// An empty file has no view to release; the reset makes a second call do nothing.
void unmapFile(MappedFile *file)
{
  if (file->bytes)
    UnmapViewOfFile(file->bytes);
  *file = MappedFile{};
}

} // namespace zep
