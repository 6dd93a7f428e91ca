// Removal of the copies that killed stores left (stray_copies.h).
#include "stray_copies.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// The six characters that mkostemp puts in place of XXXXXX.
constexpr size_t uniquePart = 6;

bool isCopyName(const char *name, const std::string &prefix)
{
  const size_t length = std::strlen(name);
  if (length != prefix.size() + uniquePart ||
      prefix.compare(0, prefix.size(), name, prefix.size()) != 0)
    return false;
  for (size_t i = prefix.size(); i < length; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Removes the regular files of the open directory whose names are copies
// of the library; a link or anything else of that name is left alone.
void removeStrays(int directory, const std::string &prefix)
{
  const int listing = dup(directory);
  if (listing < 0)
    return;
  DIR *entries = fdopendir(listing);
  if (!entries)
  {
    close(listing);
    return;
  }
  std::vector<std::string> strays;
  while (const dirent *entry = readdir(entries))
    if (isCopyName(entry->d_name, prefix))
      strays.emplace_back(entry->d_name);
  closedir(entries);
  for (const auto &name : strays)
  {
    struct stat st;
    if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      unlinkat(directory, name.c_str(), 0);
  }
}
} // namespace

int zep::os::holdCopyDirectory(const std::string &directory,
                               const std::string &copyPrefix)
{
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0)
    removeStrays(fd, copyPrefix);
  // From exclusive to shared: a sweep of another store may slip in between,
  // which is harmless, as this store has no copy yet.
  while (flock(fd, LOCK_SH) != 0)
    if (errno != EINTR)
    {
      close(fd);
      return -1;
    }
  return fd;
}
