// The dynamic loader as the virtual file system layer sees it, on POSIX:
// dlopen and dlsym, the readable segments of a loaded module, where the data
// image is found by its marker, and the check of an ELF file before it is
// loaded.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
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

std::string num(unsigned long long v) { return std::to_string(v); }

// The file the loader takes for a bare name: the first one along
// LD_LIBRARY_PATH that opens and is an ELF file of this machine's kind (the
// loader skips other kinds and goes on). Empty when none is there; the
// run path and system directories that come after are not followed.
std::string searchLibraryPath(const std::string &name)
{
  const char *list = secure_getenv("LD_LIBRARY_PATH");
  if (!list)
    return {};
  std::string dirs = list;
  size_t start = 0;
  while (start <= dirs.size())
  {
    size_t end = dirs.find_first_of(":;", start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    const int fd = open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    unsigned char ident[EI_NIDENT];
    const bool read = readAt(fd, ident, sizeof ident, 0);
    close(fd);
    // A file too short to tell its kind is the one the loader stops at.
    if (!read || (std::memcmp(ident, ELFMAG, SELFMAG) == 0 &&
                  ident[EI_CLASS] == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32)))
      return candidate;
  }
  return {};
}

zep::ModuleFile checkElf(int fd, const std::string &path, std::string *why)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return zep::ModuleFile::fine;
  if (!S_ISREG(st.st_mode))
  {
    *why = path + ": not a regular file";
    return zep::ModuleFile::notLoadable;
  }
  const unsigned long long size = static_cast<unsigned long long>(st.st_size);
  const std::string truncated = path + ": damaged library file: ";
  ElfW(Ehdr) eh;
  if (size < sizeof eh)
  {
    *why = truncated + "it has " + num(size) + " bytes, fewer than an ELF header";
    return zep::ModuleFile::damaged;
  }
  if (!readAt(fd, &eh, sizeof eh, 0))
    return zep::ModuleFile::fine;
  // Anything but an ELF file of this kind the loader refuses with its own words.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      eh.e_phentsize != sizeof(ElfW(Phdr)))
    return zep::ModuleFile::fine;
  const unsigned long long phBytes = 1ull * eh.e_phnum * sizeof(ElfW(Phdr));
  if (!within(eh.e_phoff, phBytes, size))
  {
    *why = truncated + "its program headers (bytes " + num(eh.e_phoff) + " to " +
           num(eh.e_phoff + phBytes) + ") reach past the end of the " + num(size) +
           "-byte file";
    return zep::ModuleFile::damaged;
  }
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  if (!ph.empty() && !readAt(fd, ph.data(), phBytes, off_t(eh.e_phoff)))
    return zep::ModuleFile::fine;
  for (size_t i = 0; i < ph.size(); ++i)
    if (ph[i].p_type == PT_LOAD && !within(ph[i].p_offset, ph[i].p_filesz, size))
    {
      *why = truncated + "segment " + num(i) + " (bytes " + num(ph[i].p_offset) +
             " to " + num(ph[i].p_offset + ph[i].p_filesz) +
             ") reaches past the end of the " + num(size) + "-byte file";
      return zep::ModuleFile::damaged;
    }
  // The loader never reads section headers, but a file cut anywhere after
  // its last segment loses them, and such a file is no longer the one built.
  if (eh.e_shoff != 0 && eh.e_shentsize == sizeof(ElfW(Shdr)))
  {
    const unsigned long long shBytes =
        1ull * (eh.e_shnum ? eh.e_shnum : 1) * sizeof(ElfW(Shdr));
    if (!within(eh.e_shoff, shBytes, size))
    {
      *why = truncated + "its section headers (bytes " + num(eh.e_shoff) + " to " +
             num(eh.e_shoff + shBytes) + ") reach past the end of the " + num(size) +
             "-byte file";
      return zep::ModuleFile::damaged;
    }
    std::vector<ElfW(Shdr)> sh(eh.e_shnum);
    if (!sh.empty() && !readAt(fd, sh.data(), shBytes, off_t(eh.e_shoff)))
      return zep::ModuleFile::fine;
    for (size_t i = 0; i < sh.size(); ++i)
      if (sh[i].sh_type != SHT_NOBITS && !within(sh[i].sh_offset, sh[i].sh_size, size))
      {
        *why = truncated + "section " + num(i) + " (bytes " + num(sh[i].sh_offset) +
               " to " + num(sh[i].sh_offset + sh[i].sh_size) +
               ") reaches past the end of the " + num(size) + "-byte file";
        return zep::ModuleFile::damaged;
      }
  }
  return zep::ModuleFile::fine;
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
  const std::string path =
      file.find('/') != std::string::npos ? file : searchLibraryPath(file);
  if (path.empty())
    return ModuleFile::fine;
  // Non-blocking, so that a FIFO is found out instead of waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return ModuleFile::fine; // missing or unreadable: the loader says so
  const ModuleFile result = checkElf(fd, path, why);
  close(fd);
  return result;
}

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

#include "mapped_file.h"

// Debian's multiarch directory of this machine's libraries.
#if defined(__x86_64__)
#define ZEP_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define ZEP_MULTIARCH "aarch64-linux-gnu"
#else
#define ZEP_MULTIARCH "."
#endif

namespace zep
{
std::string moduleLocate(const std::string &file)
{
  if (file.find('/') != std::string::npos)
    return file;
  std::string found = searchLibraryPath(file);
  if (!found.empty())
    return found;
  // The loader's default directories (its cache lists files in them).
  for (const char *dir : {"/usr/local/lib", "/lib/" ZEP_MULTIARCH, "/usr/lib/" ZEP_MULTIARCH,
                          "/lib64", "/usr/lib64", "/lib", "/usr/lib"})
  {
    const std::string candidate = std::string(dir) + "/" + file;
    if (access(candidate.c_str(), F_OK) == 0)
      return candidate;
  }
  return {};
}
} // namespace zep
