// The dynamic loader as the virtual file system layer sees it, on POSIX:
// dlopen and dlsym, and the readable segments of a loaded module, where the
// data image is found by its marker.
#include "internal.h"

#include <cstring>
#include <dlfcn.h>
#include <link.h>

namespace
{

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

std::string moduleFileName(const char *path, const std::string &prefix)
{
  if (path)
    return std::strchr(path, '/') ? std::string(path) : std::string("./") + path;
  return "lib" + prefix + ".so";
}

void *moduleOpen(const std::string &file, std::string *why, bool *missing)
{
  dlerror();
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
  {
    const char *text = dlerror();
    *why = text ? text : "cannot load " + file;
    *missing = why->find("No such file or directory") != std::string::npos;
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

} // namespace zep
