// The Linux loader's search for a bare library name, as the runtime follows
// it before anything is loaded (linux/library_search.h): the run paths the
// runtime and the program record, LD_LIBRARY_PATH, the loader's cache file
// and the system directories, in the loader's order.
#include "linux/library_search.h"

#include "loader.h"
#include "mapped_file.h"
#include "object_file.h"

#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <vector>

namespace
{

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
  ub1 ident[EI_NIDENT + 4]; // up to the processor field
  const bool read = readAt(fd, ident, sizeof ident, 0);
  close(fd);
  unsigned elfClass = 0, machine = 0;
  if (!read || !zep::objectElfKind(ident, sizeof ident, &elfClass, &machine))
    return true;
  return elfClass == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) &&
         (thisMachine == EM_NONE || machine == thisMachine);
}

// The directory of the file at path, as the loader takes an object's origin.
std::string directoryOf(const std::string &path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// One entry of a search path with its substitutions made in a single pass
// over it, so that a value holding a token is never read again: $ORIGIN (or
// ${ORIGIN}) becomes origin, $PLATFORM the processor name the kernel gives
// the loader. A name ends at the first byte that cannot be part of one. False
// for an entry the loader would drop (a substitution it has no value for)
// and for $LIB, whose value the loader was built with and the runtime cannot
// know: that entry is passed over, so a library found there is not taken.
// Any other '$' stays as it is written, as the loader keeps it.
bool substituteEntry(const std::string &entry, const std::string &origin,
                     std::string *out)
{
  out->clear();
  const char *platform = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
  size_t at = 0;
  while (at < entry.size())
  {
    if (entry[at] != '$')
    {
      *out += entry[at++];
      continue;
    }
    const bool braced = at + 1 < entry.size() && entry[at + 1] == '{';
    const size_t nameStart = at + (braced ? 2 : 1);
    size_t nameEnd = nameStart;
    while (nameEnd < entry.size() &&
           (std::isalnum(static_cast<unsigned char>(entry[nameEnd])) ||
            entry[nameEnd] == '_'))
      ++nameEnd;
    if (braced && (nameEnd >= entry.size() || entry[nameEnd] != '}'))
    {
      *out += entry[at++];
      continue;
    }
    const std::string name = entry.substr(nameStart, nameEnd - nameStart);
    const size_t after = braced ? nameEnd + 1 : nameEnd;
    if (name == "ORIGIN")
    {
      if (origin.empty())
        return false;
      *out += origin;
    }
    else if (name == "PLATFORM")
    {
      if (!platform || !*platform)
        return false;
      *out += platform;
    }
    else if (name == "LIB")
      return false;
    else
    {
      *out += entry[at++];
      continue;
    }
    at = after;
  }
  return true;
}

// The directories of a search path as the loader splits it. An empty entry
// inside a list is the current directory to the loader, and so it is here;
// $ORIGIN is the directory of the object that recorded the list (of the
// program, for LD_LIBRARY_PATH).
std::vector<std::string> searchDirectories(const std::string &list,
                                           const char *separators,
                                           const std::string &origin)
{
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= list.size())
  {
    size_t end = list.find_first_of(separators, start);
    if (end == std::string::npos)
      end = list.size();
    const std::string entry = list.substr(start, end - start);
    start = end + 1;
    std::string dir;
    if (substituteEntry(entry, origin, &dir))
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
  found.origin = directoryOf(path);
  zep::MappedFile file;
  std::string why;
  if (!path.empty() &&
      zep::mapFileReadOnly(path, &file, &why) == zep::MapResult::mapped && file.bytes)
    zep::objectRunPath(file.bytes, file.size, &found.paths, &why);
  zep::unmapFile(&file);
  return found;
}

// The file of the runtime's own object (the object that calls dlopen), and
// the program's.
std::string ownObjectPath()
{
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&zep::moduleFileName), &info) == 0 ||
      !info.dli_fname)
    return {};
  return info.dli_fname;
}

std::string programPath()
{
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// The directory $ORIGIN stands for in LD_LIBRARY_PATH: the program's.
std::string programOrigin()
{
  const std::string program = programPath();
  return program.empty() ? std::string() : directoryOf(program);
}

// The cache's table of names and paths, in the bytes [p, p + n).
std::string searchCacheTable(const ub1 *p, size_t n, const std::string &name)
{
  static const char oldMagic[] = "ld.so-1.7.0";
  static const char newMagic[] = "glibc-ld.so.cache1.1";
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

// The first file of the name in the loader's cache that the loader would
// take, or empty. Entries for particular processor levels are passed over:
// the plain one is loaded by its path instead.
std::string searchLoaderCache(const std::string &name)
{
  zep::MappedFile cache;
  std::string why;
  if (zep::mapFileReadOnly("/etc/ld.so.cache", &cache, &why) != zep::MapResult::mapped ||
      !cache.bytes)
    return {};
  const std::string found = searchCacheTable(cache.bytes, cache.size, name);
  zep::unmapFile(&cache);
  return found;
}

} // namespace

namespace zep
{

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
        for (std::string &dir :
             searchDirectories(object->paths.rpath, ":", object->origin))
          dirs.push_back(std::move(dir));
  }
  const char *list = secure_getenv("LD_LIBRARY_PATH");
  if (list && *list)
    for (std::string &dir : searchDirectories(list, ":;", programOrigin()))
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

} // namespace zep
