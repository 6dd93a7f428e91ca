// The dynamic loader as the virtual file system layer sees it, on Linux:
// dlopen and dlsym, the readable segments of a loaded module, where the data
// image is found by its marker, and the check of an ELF file before it is
// loaded.
#include "internal.h"
#include "object_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Reads exactly `length` bytes at `offset`; false on a short read or error.
bool readAt(int fd, void *into, size_t length, off_t offset)
{
  auto *p = static_cast<char *>(into);
  while (length)
  {
    const ssize_t got = pread(fd, p, length, offset);
    if (got <= 0)
      return false;
    p += got;
    length -= size_t(got);
    offset += got;
  }
  return true;
}

// True when [offset, offset + length) lies inside a file of `size` bytes,
// without overflow whatever the header says.
bool within(unsigned long long offset, unsigned long long length,
            unsigned long long size)
{
  return offset <= size && length <= size - offset;
}

// A file of the library's bytes, mapped read-only for as long as it lives.
struct MappedFile
{
  int fd = -1;
  const ub1 *bytes = nullptr;
  size_t size = 0;
  struct stat st = {};
  ~MappedFile()
  {
    if (bytes)
      munmap(const_cast<ub1 *>(bytes), size);
    if (fd >= 0)
      close(fd);
  }
};

// Opens and maps path. Non-blocking, so that a FIFO is found out instead of
// waited on; only a regular file is mapped.
bool mapFile(const std::string &path, MappedFile *file)
{
  file->fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file->fd < 0 || fstat(file->fd, &file->st) != 0)
    return false;
  if (!S_ISREG(file->st.st_mode) || file->st.st_size <= 0 ||
      static_cast<unsigned long long>(file->st.st_size) > SIZE_MAX)
    return true;
  file->size = size_t(file->st.st_size);
  void *at = mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, file->fd, 0);
  if (at == MAP_FAILED)
  {
    file->size = 0;
    return true;
  }
  file->bytes = static_cast<const ub1 *>(at);
  return true;
}

#if defined(__x86_64__)
constexpr unsigned thisMachine = EM_X86_64;
constexpr const char *multiarch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr unsigned thisMachine = EM_AARCH64;
constexpr const char *multiarch = "aarch64-linux-gnu";
#else
constexpr unsigned thisMachine = EM_NONE;
constexpr const char *multiarch = nullptr;
#endif

// What the loader does with the file at a directory of its search: it goes
// on past a missing file and past an ELF file of another kind, and stops at
// anything else (a file too short to tell its kind included).
bool loaderStopsAt(const std::string &candidate)
{
  const int fd = open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  unsigned char ident[EI_NIDENT + 4];
  const bool read = readAt(fd, ident, sizeof ident, 0);
  close(fd);
  if (!read || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return true;
  const unsigned machine = ident[EI_NIDENT + 2] | ident[EI_NIDENT + 3] << 8;
  return ident[EI_CLASS] == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) &&
         (thisMachine == EM_NONE || machine == thisMachine);
}

// The directories of a search path as the loader splits it. An empty entry
// inside a list is the current directory to the loader, and so it is here;
// $ORIGIN is the directory of the object that recorded the list. An entry
// with another substitution is left out: what it names is not loaded then,
// since the file found is loaded by its full path.
std::vector<std::string> searchDirectories(const std::string &list, const char *separators,
                                           const std::string &origin)
{
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= list.size())
  {
    size_t end = list.find_first_of(separators, start);
    if (end == std::string::npos)
      end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    for (const char *token : {"${ORIGIN}", "$ORIGIN"})
      for (size_t at; (at = dir.find(token)) != std::string::npos;)
        dir.replace(at, std::strlen(token), origin);
    if (dir.find('$') == std::string::npos)
      dirs.push_back(dir.empty() ? std::string(".") : dir);
  }
  return dirs;
}

// The run paths recorded by the object in the file at path, and the
// directory that $ORIGIN stands for in them.
struct RunPaths
{
  zep::ObjectRunPath paths;
  std::string origin;
};

RunPaths runPathsOf(const std::string &path)
{
  RunPaths found;
  const size_t slash = path.rfind('/');
  found.origin = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  MappedFile file;
  std::string why;
  if (!path.empty() && mapFile(path, &file) && file.bytes)
    zep::objectRunPath(file.bytes, file.size, &found.paths, &why);
  return found;
}

// The file of the runtime's own object (the object that calls dlopen), and
// the program's.
std::string ownObjectPath()
{
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&zep::moduleFileName), &info) == 0 || !info.dli_fname)
    return {};
  return info.dli_fname;
}

std::string programPath()
{
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// The first file of the name in the loader's cache that the loader would
// take, or empty. Entries for particular processor levels are passed over:
// the plain one is loaded by its path instead.
std::string searchLoaderCache(const std::string &name)
{
  MappedFile cache;
  if (!mapFile("/etc/ld.so.cache", &cache) || !cache.bytes)
    return {};
  static const char oldMagic[] = "ld.so-1.7.0";
  static const char newMagic[] = "glibc-ld.so.cache1.1";
  const ub1 *p = cache.bytes;
  size_t n = cache.size;
  auto u32 = [](const ub1 *at) {
    ub4 v;
    std::memcpy(&v, at, 4);
    return v;
  };
  // An old table can come first; the new one follows it, 8-byte aligned.
  if (n >= 16 && std::memcmp(p, oldMagic, sizeof oldMagic - 1) == 0)
  {
    const unsigned long long skip = ((16ull + 12ull * u32(p + 12)) + 7) & ~7ull;
    if (skip >= n)
      return {};
    p += skip;
    n -= size_t(skip);
  }
  if (n < 48 || std::memcmp(p, newMagic, sizeof newMagic - 1) != 0)
    return {};
  const unsigned long long count = u32(p + 20);
  if (count > (n - 48) / 24)
    return {};
  for (unsigned long long i = 0; i < count; ++i)
  {
    const ub1 *entry = p + 48 + 24 * i;
    const ub4 key = u32(entry + 4), value = u32(entry + 8);
    unsigned long long hwcap;
    std::memcpy(&hwcap, entry + 16, 8);
    if (key >= n || value >= n || hwcap != 0 || !std::memchr(p + key, 0, n - key) ||
        !std::memchr(p + value, 0, n - value))
      continue;
    const char *path = reinterpret_cast<const char *>(p + value);
    if (name == reinterpret_cast<const char *>(p + key) && loaderStopsAt(path))
      return path;
  }
  return {};
}

// The file the loader takes for a bare name that the runtime asks for,
// along the loader's order: the DT_RPATH of the objects without a
// DT_RUNPATH (the runtime's, then the program's), LD_LIBRARY_PATH (not when
// set empty, nor in a privileged program), the runtime's DT_RUNPATH, the
// loader's cache, the system directories. Empty when none is there.
std::string searchLibraryPath(const std::string &name)
{
  std::vector<std::string> dirs;
  const RunPaths own = runPathsOf(ownObjectPath());
  if (!own.paths.hasRunpath)
  {
    const RunPaths program = runPathsOf(programPath());
    for (const RunPaths *object : {&own, &program})
      if (object->paths.hasRpath && !object->paths.hasRunpath)
        for (std::string &dir : searchDirectories(object->paths.rpath, ":", object->origin))
          dirs.push_back(std::move(dir));
  }
  const char *list = secure_getenv("LD_LIBRARY_PATH");
  if (list && *list)
    for (std::string &dir : searchDirectories(list, ":;", "$ORIGIN"))
      dirs.push_back(std::move(dir));
  if (own.paths.hasRunpath)
    for (std::string &dir : searchDirectories(own.paths.runpath, ":", own.origin))
      dirs.push_back(std::move(dir));
  for (const std::string &dir : dirs)
    if (loaderStopsAt(dir + "/" + name))
      return dir + "/" + name;
  const std::string cached = searchLoaderCache(name);
  if (!cached.empty())
    return cached;
  std::vector<std::string> system;
  if (multiarch)
    system = {std::string("/lib/") + multiarch, std::string("/usr/lib/") + multiarch};
  if (sizeof(void *) == 8)
    system.insert(system.end(), {"/lib64", "/usr/lib64"});
  system.insert(system.end(), {"/lib", "/usr/lib"});
  for (const std::string &dir : system)
    if (loaderStopsAt(dir + "/" + name))
      return dir + "/" + name;
  return {};
}

// The size the symbol table of the ELF file at path gives for the data
// object `symbol`, or 0 when the file has no symbol table (stripped) or no
// such object.
size_t symbolSizeInFile(const std::string &path, const std::string &symbol)
{
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return 0;
  size_t found = 0;
  struct stat st;
  ElfW(Ehdr) eh;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readAt(fd, &eh, sizeof eh, 0) &&
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_shentsize == sizeof(ElfW(Shdr)) &&
      within(eh.e_shoff, 1ull * eh.e_shnum * sizeof(ElfW(Shdr)), (unsigned long long)st.st_size))
  {
    const unsigned long long size = (unsigned long long)st.st_size;
    std::vector<ElfW(Shdr)> sh(eh.e_shnum);
    if (!sh.empty() && readAt(fd, sh.data(), sh.size() * sizeof(ElfW(Shdr)), off_t(eh.e_shoff)))
      for (const ElfW(Shdr) &table : sh)
      {
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= sh.size() ||
            table.sh_entsize != sizeof(ElfW(Sym)))
          continue;
        const ElfW(Shdr) &names = sh[table.sh_link];
        if (!within(table.sh_offset, table.sh_size, size) ||
            !within(names.sh_offset, names.sh_size, size))
          break;
        std::vector<ElfW(Sym)> syms(table.sh_size / sizeof(ElfW(Sym)));
        std::string text(names.sh_size, '\0');
        if (!readAt(fd, syms.data(), syms.size() * sizeof(ElfW(Sym)), off_t(table.sh_offset)) ||
            !readAt(fd, text.data(), text.size(), off_t(names.sh_offset)))
          break;
        for (const ElfW(Sym) &sym : syms)
          if (ELF64_ST_TYPE(sym.st_info) == STT_OBJECT && sym.st_name < text.size() &&
              std::strcmp(text.c_str() + sym.st_name, symbol.c_str()) == 0)
          {
            found = size_t(sym.st_size);
            break;
          }
        break;
      }
  }
  close(fd);
  return found;
}

} // namespace

namespace zep
{

size_t moduleObjectSize(void *handle, const std::string &name)
{
  struct link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
    return 0;
  return symbolSizeInFile(map->l_name, name);
}

ModuleFile moduleCheckFile(const std::string &file, std::string *why)
{
  // A bare name is one that the search found nowhere: moduleOpen says so.
  if (file.find('/') == std::string::npos)
    return ModuleFile::fine;
  MappedFile mapped;
  if (!mapFile(file, &mapped))
    return ModuleFile::fine; // missing or unreadable: the loader says so
  if (!S_ISREG(mapped.st.st_mode))
  {
    *why = file + ": not a regular file";
    return ModuleFile::notLoadable;
  }
  // Too short to tell its kind: the loader stops at it, and would say less.
  if (mapped.st.st_size < 64)
  {
    *why = file + ": damaged library file: it has " + std::to_string(mapped.st.st_size) +
           " bytes, fewer than an ELF header";
    return ModuleFile::damaged;
  }
  if (!mapped.bytes)
    return ModuleFile::fine; // cannot be mapped: nor by the loader, which says why
  std::string reason;
  switch (objectCheckLoadable(mapped.bytes, mapped.size, &reason))
  {
  case 0:
    return ModuleFile::fine;
  case ZEP_DATA_DAMAGED:
    *why = file + ": damaged library file: " + reason;
    return ModuleFile::damaged;
  default:
    return ModuleFile::fine; // no ELF file: the loader refuses it in its own words
  }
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

#include "mapped_file.h"

namespace zep
{
// moduleFileName has already looked a bare name up along the loader's order;
// a name still bare is one the loader would not find either.
std::string moduleLocate(const std::string &file)
{
  return file.find('/') != std::string::npos ? file : std::string();
}
} // namespace zep
