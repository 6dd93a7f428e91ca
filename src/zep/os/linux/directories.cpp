// Directory listings on Linux for the directory reader (directories.cpp). A
// listing takes every name and its status (links followed) while the
// directory is open, each status by name within the open directory: one
// step instead of a walk of the whole path, which is what a walk of many
// small files spends most of its time on. Wildcards match case-sensitively,
// byte by byte.
#include "long_path.h"
#include "os.h"
#include "wildcard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// One name of a listing with its status.
struct Listed
{
  std::string name;
  // A failed stat is kept here with its name instead of ending the listing; dirNext reports it
  // when it reaches that entry.
  int statError; // 0 when st holds the status (links followed)
  struct stat st;
};

bool hasWildcard(const char *text) { return std::strpbrk(text, "*?") != nullptr; }

// Fills entries in the order readdir gives them. A null pattern takes every name. On failure it
// returns false with the errno in err, and entries may already hold some names.
bool listDirectory(const std::string &path, const char *pattern,
                   std::vector<Listed> *entries, zep::os::FileIdentity *identity,
                   int *err)
{
  DIR *d = zep::openDirectory(path.c_str());
  if (!d)
  {
    *err = errno;
    return false;
  }
  struct stat st;
  // If fstat fails, identity keeps what the caller put there and the listing still goes on.
  if (fstat(dirfd(d), &st) == 0)
    *identity = {static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino), true};
  const std::string_view wanted = pattern ? pattern : "";
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before each call.
  errno = 0;
  while (struct dirent *e = readdir(d))
  {
    if (!pattern ||
        zep::wildcardMatch(wanted, std::string_view(e->d_name),
                           [](std::string_view, size_t) { return size_t(1); }))
    {
      Listed entry{e->d_name, 0, {}};
      // Flag 0 follows links, so a link whose target is gone yields ENOENT here and still gets an
      // entry.
      if (fstatat(dirfd(d), e->d_name, &entry.st, 0) != 0)
        entry.statError = errno;
      entries->push_back(std::move(entry));
    }
    // Clears what a failed fstatat left behind; otherwise a broken link as the last name would
    // make the whole listing fail.
    errno = 0;
  }
  *err = errno;
  // The result is already in err, since closedir may change errno.
  closedir(d);
  return *err == 0;
}

} // namespace

struct zep::os::DirListing
{
  std::vector<Listed> entries;
  size_t next = 0;
};

zep::os::DirListing *zep::os::dirList(const char *path, std::string *directory,
                                      FileIdentity *identity, OsErrorContext *ctx)
{
  auto *listing = new DirListing;
  std::string text(path);
  size_t sep = text.find_last_of(ZEP_SEPARATOR);
  std::string last = sep == std::string::npos ? text : text.substr(sep + 1);
  std::string parent = sep == std::string::npos ? std::string() : text.substr(0, sep + 1);
  int err = 0;
  bool ok;
  struct stat st;
  if (hasWildcard(last.c_str()))
  {
    *directory = parent;
    ok = listDirectory(parent.empty() ? std::string(".") : parent, last.c_str(),
                       &listing->entries, identity, &err);
  }
  else if (zep::statPath(path, &st) == 0 && !S_ISDIR(st.st_mode))
  {
    *directory = parent;
    listing->entries.push_back(Listed{last, 0, st});
    ok = true;
  }
  else
  {
    *directory = text;
    if (!text.empty() && text.back() != ZEP_SEPARATOR)
      *directory += ZEP_SEPARATOR;
    // A path that statPath could not reach also comes here, so that the failed open supplies the
    // errno for the message.
    ok = listDirectory(text, nullptr, &listing->entries, identity, &err);
  }
  if (!ok)
  {
    zep::fillError(ctx, ZEP_DIR_OPEN_FAILED, "opendir failed", "slfDirOpen", path, err);
    delete listing;
    return nullptr;
  }
  // readdir promises no order; sorting by bytes makes the result repeatable.
  std::sort(listing->entries.begin(), listing->entries.end(),
            [](const Listed &a, const Listed &b) { return a.name < b.name; });
  return listing;
}

sb4 zep::os::dirNext(DirListing *listing, const std::string &directory,
                     SlfDirEntry *entry, DirEntryFacts *facts, OsErrorContext *ctx)
{
  if (listing->next >= listing->entries.size())
    return SLF_DIR_END;
  // The index moves on before any check, so after SLF_DIR_FAILED the next call continues with the
  // following name.
  const Listed &listed = listing->entries[listing->next++];
  const std::string &name = listed.name;
  std::snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
  // snprintf cuts a name that does not fit. The terminator needs a byte too, so a name exactly as
  // long as the array already fails.
  if (listed.statError != 0 || name.size() >= sizeof entry->name)
  {
    const std::string full = directory + name;
    zep::fillError(ctx, ZEP_STAT_FAILED, "stat failed", "slfDirRead", full.c_str(),
                   listed.statError ? listed.statError : ENAMETOOLONG);
    return SLF_DIR_FAILED;
  }
  const struct stat &st = listed.st;
  facts->directory = S_ISDIR(st.st_mode);
  facts->regular = S_ISREG(st.st_mode);
  facts->size = st.st_size < 0 ? 0 : static_cast<unsigned long long>(st.st_size);
  // For files and for the "." and ".." entries, identity is left untouched.
  if (facts->directory && name != "." && name != "..")
    facts->identity = {static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino), true};
  return SLF_DIR_ENTRY;
}

void zep::os::dirFree(DirListing *listing) { delete listing; }
