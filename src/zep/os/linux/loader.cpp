// The dynamic loader as the virtual file system layer sees it, on Linux
// (loader.h): dlopen and dlsym, the check of an ELF file before it is
// loaded, the readable segments of a loaded module, where the data image is
// found by its marker. A bare name is looked up first along the loader's own
// order (linux/library_search.cpp) and then loaded by its path.
//
// The file is opened once: the check reads that descriptor and the loader is
// given /proc/self/fd/N of it, so a path switched to another file between the
// two is never loaded unchecked. The descriptor stays open as long as the
// module, so that no two live modules carry the same name; handles on one
// module share one descriptor (a record counted under a mutex), so a program
// that opens one library again and again holds one descriptor for it. The loader also
// hands back a module it already holds under the same name; the module's
// file is compared with the checked one (device and inode of its mapping) and
// a stale one is given up for a load under another name.
#include "loader.h"

#include "internal.h"
#include "linux/library_search.h"
#include "object_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace
{

// The size of an ELF header: a file shorter than that has no kind.
constexpr size_t elfHeaderBytes = 64;

// The names under which a module is given a new try when the loader hands
// back another file's module for the checked one.
constexpr int loadTries = 4;

// A module as the runtime holds it: the loader's handle, the descriptor
// of the file checked and loaded, and how many opens share the record.
struct LoadedModule
{
  void *dl = nullptr;
  int fd = -1;
  unsigned opens = 0;
};

// Recursive: a library's constructor may open another one.
std::recursive_mutex liveLock;
std::vector<LoadedModule *> &live = *new std::vector<LoadedModule *>;

// The record of a module loaded from the file fd is open on, or null.
LoadedModule *liveModuleOf(int fd)
{
  struct stat want, have;
  if (fstat(fd, &want) != 0)
    return nullptr;
  for (LoadedModule *module : live)
    if (fstat(module->fd, &have) == 0 && have.st_dev == want.st_dev &&
        have.st_ino == want.st_ino)
      return module;
  return nullptr;
}

// The record of a module: a new one holding fd, or the one already open for
// that module (whose descriptor carries its name; fd is closed then).
LoadedModule *shareModule(void *dl, int fd)
{
  for (LoadedModule *module : live)
    if (module->dl == dl)
    {
      ++module->opens;
      close(fd);
      return module;
    }
  LoadedModule *module = new (std::nothrow) LoadedModule{dl, fd, 1};
  if (module)
    live.push_back(module);
  return module;
}

LoadedModule *loaded(void *handle) { return static_cast<LoadedModule *>(handle); }

// Whether the module's memory is mapped from the file fd is open on: the
// mapping that holds its dynamic section names the file's device and inode.
// True when that cannot be told (no /proc): the loader's word is taken then.
bool moduleIsFile(void *dl, int fd)
{
  struct link_map *map = nullptr;
  struct stat want;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld ||
      fstat(fd, &want) != 0)
    return true;
  FILE *maps = std::fopen("/proc/self/maps", "re");
  if (!maps)
    return true;
  const auto at = reinterpret_cast<unsigned long>(map->l_ld);
  bool same = true;
  char line[4096];
  while (std::fgets(line, sizeof line, maps))
  {
    unsigned long begin = 0, end = 0, offset = 0, inode = 0;
    unsigned int major = 0, minor = 0;
    char perms[8];
    if (std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &begin, &end, perms, &offset,
                    &major, &minor, &inode) != 7 ||
        at < begin || at >= end)
      continue;
    same = inode == want.st_ino && major == major(want.st_dev) &&
           minor == minor(want.st_dev);
    break;
  }
  std::fclose(maps);
  return same;
}

// The loader's message with the descriptor's name put back to the file's.
std::string loaderMessage(const std::string &file, const std::string &asked)
{
  const char *text = dlerror();
  std::string message = text ? text : "cannot load " + file;
  for (size_t at; (at = message.find(asked)) != std::string::npos;)
    message.replace(at, asked.size(), file);
  return message;
}

void closeAll(const std::vector<int> &fds)
{
  for (const int fd : fds)
    close(fd);
}

struct Scan
{
  ElfW(Addr) base;
  const char *name;
  zep::ModuleImage image;
};

int scanObject(struct dl_phdr_info *info, size_t, void *data)
{
  auto *scan = static_cast<Scan *>(data);
  if (info->dlpi_addr != scan->base || std::strcmp(info->dlpi_name, scan->name) != 0)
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
  struct stat st;
  const int fd = loaded(handle)->fd;
  if (fstat(fd, &st) != 0 || st.st_size <= 0)
    return 0;
  void *at = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED)
    return 0;
  const size_t size =
      objectSymbolSize(static_cast<const ub1 *>(at), size_t(st.st_size), name);
  munmap(at, size_t(st.st_size));
  return size;
}

ModuleFile moduleCheckFile(const std::string &file, CheckedFile *checked,
                           std::string *why)
{
  *checked = CheckedFile{};
  // A bare name is one that the search found nowhere: moduleOpen says so.
  if (file.find('/') == std::string::npos)
    return ModuleFile::fine;
  // Non-blocking, so that a FIFO is found out instead of waited on.
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
  {
    // Missing or unreadable: moduleOpen says so as the loader would.
    checked->error = errno;
    if (fd >= 0)
      close(fd);
    return ModuleFile::fine;
  }
  if (!S_ISREG(st.st_mode))
  {
    close(fd);
    *why = file + ": not a regular file";
    return ModuleFile::notLoadable;
  }
  const size_t size = size_t(st.st_size);
  // Too short to tell its kind: the loader stops at it, and would say less.
  if (size < elfHeaderBytes)
  {
    close(fd);
    *why = file + ": damaged library file: it has " + std::to_string(size) +
           " bytes, fewer than an ELF header";
    return ModuleFile::damaged;
  }
  void *at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED)
  {
    checked->error = errno;
    close(fd);
    return ModuleFile::fine;
  }
  std::string reason;
  // Anything but a damaged ELF file (no ELF file at all included) the
  // loader refuses in its own words.
  const bool damaged = objectCheckLoadable(static_cast<const ub1 *>(at), size, &reason) ==
                       ZEP_DATA_DAMAGED;
  munmap(at, size);
  if (damaged)
  {
    close(fd);
    *why = file + ": damaged library file: " + reason;
    return ModuleFile::damaged;
  }
  checked->fd = fd;
  return ModuleFile::fine;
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

namespace
{

// Whether the check left an open file to load: a name without a directory
// or a file that could not be opened is said as the loader says it.
bool checkedFileOpen(const std::string &file, const CheckedFile &checked,
                     std::string *why, bool *missing)
{
  if (file.find('/') == std::string::npos)
  {
    *why = file + ": cannot open shared object file: No such file or directory";
    *missing = true;
    return false;
  }
  if (checked.fd >= 0)
    return true;
  const int error = checked.error ? checked.error : ENOENT;
  *why = file + ": cannot open shared object file: " + std::strerror(error);
  *missing = error == ENOENT || error == ENOTDIR;
  return false;
}

// A file already loaded here is asked for by the name it was loaded under:
// a new name for it would stay with its module (the loader keeps every
// name it was asked for) and later stand for whatever file reuses the
// descriptor's number. The module, one more open on it, or null.
LoadedModule *reopenLive(int fd)
{
  LoadedModule *same = liveModuleOf(fd);
  if (!same)
    return nullptr;
  const std::string name = "/proc/self/fd/" + std::to_string(same->fd);
  void *dl = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == same->dl)
  {
    ++same->opens;
    return same;
  }
  if (dl)
    dlclose(dl);
  return nullptr;
}

// Loads the file open at fds' last descriptor, by that descriptor; while
// the loader hands back an older module under that name, a duplicate
// descriptor is asked for. Every descriptor but the module's is closed.
void *loadByDescriptor(const std::string &file, std::vector<int> fds, std::string *why)
{
  for (int attempt = 0; attempt < loadTries; ++attempt)
  {
    const int fd = fds.back();
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    // Without /proc the path is loaded, and the module compared as ever.
    const std::string asked =
        access(byDescriptor.c_str(), F_OK) == 0 ? byDescriptor : file;
    dlerror();
    void *dl = dlopen(asked.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl)
    {
      *why = loaderMessage(file, asked);
      closeAll(fds);
      return nullptr;
    }
    if (moduleIsFile(dl, fd))
    {
      fds.pop_back();
      closeAll(fds);
      LoadedModule *module = shareModule(dl, fd);
      if (!module)
      {
        *why = "out of memory";
        dlclose(dl);
        close(fd);
      }
      return module;
    }
    // An older module under that name: another one is asked for.
    dlclose(dl);
    const int next = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
    if (next < 0 || asked == file)
      break;
    fds.push_back(next);
  }
  *why = file + ": cannot be loaded: the loader holds a module of another file under its "
                "name (the file was replaced while the old one stayed loaded)";
  closeAll(fds);
  return nullptr;
}

} // namespace

void *moduleOpen(const std::string &file, CheckedFile *checked, std::string *why,
                 bool *missing)
{
  *missing = false;
  if (!checkedFileOpen(file, *checked, why, missing))
    return nullptr;
  std::vector<int> fds = {checked->fd};
  *checked = CheckedFile{};
  const std::lock_guard<std::recursive_mutex> hold(liveLock);
  if (LoadedModule *same = reopenLive(fds.front()))
  {
    closeAll(fds);
    return same;
  }
  return loadByDescriptor(file, fds, why);
}

void *moduleSymbol(void *handle, const std::string &name)
{
  return dlsym(loaded(handle)->dl, name.c_str());
}

void moduleClose(void *handle)
{
  LoadedModule *module = loaded(handle);
  const std::lock_guard<std::recursive_mutex> hold(liveLock);
  dlclose(module->dl);
  if (--module->opens > 0)
    return;
  // Still loaded (held by an open outside the runtime): its name stays taken.
  const std::string name = "/proc/self/fd/" + std::to_string(module->fd);
  if (void *still = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD))
  {
    dlclose(still);
    return;
  }
  close(module->fd);
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i] == module)
      live.erase(live.begin() + long(i));
  delete module;
}

ModuleImage moduleFindImage(void *handle)
{
  struct link_map *map = nullptr;
  if (dlinfo(loaded(handle)->dl, RTLD_DI_LINKMAP, &map) != 0 || !map)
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
