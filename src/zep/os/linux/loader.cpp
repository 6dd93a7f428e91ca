// The dynamic loader as the virtual file system layer sees it, on Linux
// (loader.h): dlopen and dlsym, the check of an ELF file before it is
// loaded, the readable segments of a loaded module, where the data image is
// found by its marker. A bare name is looked up first along the loader's own
// order (linux/library_search.cpp) and then loaded by its path.
#include "loader.h"

#include "internal.h"
#include "linux/library_search.h"
#include "mapped_file.h"
#include "object_file.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

namespace
{

// The size of an ELF header: a file shorter than that has no kind.
constexpr size_t elfHeaderBytes = 64;

struct Scan
{
  ElfW(Addr) base;
  const char *name;
  zep::ModuleImage image;
};

int scanObject(struct dl_phdr_info *info, size_t, void *data)
{
  auto *scan = static_cast<Scan *>(data);
  if (info->dlpi_addr != scan->base ||
      std::strcmp(info->dlpi_name, scan->name) != 0)
    return 0;
  for (int i = 0; i < info->dlpi_phnum && !scan->image.marker; ++i)
  {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_R))
      continue;
    const ub1 *begin = reinterpret_cast<const ub1 *>(info->dlpi_addr + ph.p_vaddr);
    // Only the bytes backed by the file or zero-filled memory are mapped.
    const ub1 *at = zep::findImageMarker(begin, size_t(ph.p_memsz));
    if (at)
    {
      scan->image.marker = at;
      scan->image.available = size_t(begin + ph.p_memsz - at);
    }
  }
  return 1;
}

} // namespace

namespace zep
{

size_t moduleObjectSize(void *handle, const std::string &name)
{
  struct link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
    return 0;
  MappedFile file;
  std::string why;
  size_t size = 0;
  if (mapFileReadOnly(map->l_name, &file, &why) == MapResult::mapped)
    size = objectSymbolSize(file.bytes, file.size, name);
  unmapFile(&file);
  return size;
}

ModuleFile moduleCheckFile(const std::string &file, std::string *why)
{
  // A bare name is one that the search found nowhere: moduleOpen says so.
  if (file.find('/') == std::string::npos)
    return ModuleFile::fine;
  MappedFile mapped;
  std::string reason;
  switch (mapFileReadOnly(file, &mapped, &reason))
  {
  case MapResult::mapped:
    break;
  case MapResult::notRegular:
    *why = file + ": not a regular file";
    return ModuleFile::notLoadable;
  default:
    // Missing or unreadable, or it cannot be mapped: nor by the loader,
    // which says why.
    return ModuleFile::fine;
  }
  ModuleFile result = ModuleFile::fine;
  // Too short to tell its kind: the loader stops at it, and would say less.
  if (mapped.size < elfHeaderBytes)
  {
    *why = file + ": damaged library file: it has " + std::to_string(mapped.size) +
           " bytes, fewer than an ELF header";
    result = ModuleFile::damaged;
  }
  // Anything but a damaged ELF file (no ELF file at all included) the
  // loader refuses in its own words.
  else if (objectCheckLoadable(mapped.bytes, mapped.size, &reason) == ZEP_DATA_DAMAGED)
  {
    *why = file + ": damaged library file: " + reason;
    result = ModuleFile::damaged;
  }
  unmapFile(&mapped);
  return result;
}

std::string moduleFileName(const char *path, const std::string &prefix)
{
  if (path)
    return std::strchr(path, '/') ? std::string(path) : std::string("./") + path;
  // The file the loader would take is found here, checked and loaded by its
  // path, so that the loader never goes on to a file nobody checked.
  const std::string name = "lib" + prefix + ".so";
  const std::string found = searchLibraryPath(name);
  return found.empty() ? name : found;
}

void *moduleOpen(const std::string &file, std::string *why, bool *missing)
{
  if (file.find('/') == std::string::npos)
  {
    *why = file + ": cannot open shared object file: No such file or directory";
    *missing = true;
    return nullptr;
  }
  dlerror();
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
  {
    const char *text = dlerror();
    *why = text ? text : "cannot load " + file;
    // Missing is the file itself, not a library it needs.
    struct stat st;
    *missing = stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }
  return handle;
}

void *moduleSymbol(void *handle, const std::string &name)
{
  return dlsym(handle, name.c_str());
}

void moduleClose(void *handle) { dlclose(handle); }

ModuleImage moduleFindImage(void *handle)
{
  struct link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
    return {};
  Scan scan{map->l_addr, map->l_name, {}};
  dl_iterate_phdr(scanObject, &scan);
  return scan.image;
}

// moduleFileName has already looked a bare name up along the loader's order;
// a name still bare is one the loader would not find either.
std::string moduleLocate(const std::string &file)
{
  return file.find('/') != std::string::npos ? file : std::string();
}

} // namespace zep
