// The directory reader of the ZEP runtime library. A reader lists a
// directory, the entries of a directory that match a wildcard component, or a
// single file; entries come sorted by name in byte order so that every walk is
// the same on every machine. A directory that is already being read by an
// open reader is reported like an entry whose stat failed, so a walk that
// follows a symbolic-link loop always ends.
#include "internal.h"
#include "long_path.h"
#include "open_readers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// One name of a listing with its status, taken while the directory was open.
struct Listed
{
  std::string name;
  int statError; // 0 when st holds the status (links followed)
  struct stat st;
};

struct SlfDir
{
  std::string directory; // where the names live, ending in a separator or ""
  std::vector<Listed> entries;
  size_t next = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool registered = false;
  SlfDir *outer = nullptr; // kept by the chain of open readers
};

namespace
{

zep::OpenReaders<SlfDir> openReaders;

bool hasWildcard(const char *text)
{
  return std::strpbrk(text, "*?") != nullptr;
}

// '*' any run, the empty one included; '?' one character; case-sensitive.
bool wildcardMatch(const char *pattern, const char *name)
{
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*name)
  {
    if (*pattern == '*')
    {
      star = pattern++;
      resume = name;
    }
    else if (*pattern == '?' || *pattern == *name)
    {
      ++pattern;
      ++name;
    }
    else if (star)
    {
      pattern = star + 1;
      name = ++resume;
    }
    else
      return false;
  }
  while (*pattern == '*')
    ++pattern;
  return *pattern == 0;
}

bool beingRead(const struct stat &st)
{
  return openReaders.any([&st](const SlfDir &d) {
    return d.registered && d.device == st.st_dev && d.inode == st.st_ino;
  });
}

bool listDirectory(const std::string &path, const char *pattern, SlfDir *dir,
                   int *err)
{
  DIR *d = zep::openDirectory(path.c_str());
  if (!d)
  {
    *err = errno;
    return false;
  }
  struct stat st;
  if (fstat(dirfd(d), &st) == 0)
  {
    dir->device = st.st_dev;
    dir->inode = st.st_ino;
    dir->registered = true;
  }
  errno = 0;
  while (struct dirent *e = readdir(d))
  {
    if (!pattern || wildcardMatch(pattern, e->d_name))
    {
      // Each status is taken by name within the open directory: one step
      // instead of a walk of the whole path, which is what a walk of many
      // small files spends most of its time on.
      Listed entry{e->d_name, 0, {}};
      if (fstatat(dirfd(d), e->d_name, &entry.st, 0) != 0)
        entry.statError = errno;
      dir->entries.push_back(std::move(entry));
    }
    errno = 0;
  }
  *err = errno;
  closedir(d);
  return *err == 0;
}

} // namespace

extern "C" {

SlfDir *slfDirOpen(const char *path, OsErrorContext *ctx)
{
  if (zep::injectFault(zep::Family::dirOpen))
  {
    zep::fillError(ctx, zep::errDirOpen, "opendir failed", "slfDirOpen", path,
                   EIO);
    return nullptr;
  }
  auto *dir = new SlfDir;
  std::string text(path);
  size_t sep = text.find_last_of(ZEP_SEPARATOR);
  std::string last = sep == std::string::npos ? text : text.substr(sep + 1);
  std::string parent = sep == std::string::npos ? std::string()
                                                : text.substr(0, sep + 1);
  int err = 0;
  bool ok;
  struct stat st;
  if (hasWildcard(last.c_str()))
  {
    dir->directory = parent;
    ok = listDirectory(parent.empty() ? std::string(".") : parent,
                       last.c_str(), dir, &err);
  }
  else if (zep::statPath(path, &st) == 0 && !S_ISDIR(st.st_mode))
  {
    dir->directory = parent;
    dir->entries.push_back(Listed{last, 0, st});
    ok = true;
  }
  else
  {
    dir->directory = text;
    if (!text.empty() && text.back() != ZEP_SEPARATOR)
      dir->directory += ZEP_SEPARATOR;
    ok = listDirectory(text, nullptr, dir, &err);
  }
  if (!ok)
  {
    zep::fillError(ctx, zep::errDirOpen, "opendir failed", "slfDirOpen", path,
                   err);
    delete dir;
    return nullptr;
  }
  std::sort(dir->entries.begin(), dir->entries.end(),
            [](const Listed &a, const Listed &b) { return a.name < b.name; });
  openReaders.add(dir);
  return dir;
}

sb4 slfDirRead(SlfDir *dir, OsErrorContext *ctx, SlfDirEntry *entry)
{
  if (!dir)
    return 1;
  if (zep::injectFault(zep::Family::dirRead))
  {
    zep::fillError(ctx, zep::errDirRead, "readdir failed", "slfDirRead",
                   dir->directory.c_str(), EIO);
    return -1;
  }
  if (dir->next >= dir->entries.size())
    return 1; // no further entry
  const Listed &listed = dir->entries[dir->next++];
  const std::string &name = listed.name;
  std::memset(entry->name, 0, sizeof entry->name);
  std::snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
  entry->size = 0;
  entry->flags = 0;
  const struct stat &st = listed.st;
  const bool statOk = listed.statError == 0;
  bool loop = statOk && S_ISDIR(st.st_mode) && name != "." && name != ".." &&
              beingRead(st);
  if (!statOk || loop || name.size() >= sizeof entry->name)
  {
    const std::string full = dir->directory + name;
    zep::fillError(ctx, ZEP_STAT_FAILED, "stat failed", "slfDirRead",
                   full.c_str(), statOk ? ELOOP : listed.statError);
    return -1;
  }
  if (S_ISDIR(st.st_mode))
    entry->flags |= SLF_DIR_FLAG;
  if (S_ISREG(st.st_mode))
    entry->flags |= SLF_REGULAR_FLAG;
  entry->size = st.st_size >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : ub4(st.st_size);
  return 0;
}

sb4 slfDirClose(SlfDir *dir, OsErrorContext *)
{
  if (!dir)
    return -1;
  openReaders.remove(dir);
  delete dir;
  return 0;
}

} // extern "C"
