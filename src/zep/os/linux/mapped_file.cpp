// Mapping a file read-only on Linux (mapped_file.h).
#include "mapped_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zep
{

// Opens the file, checks through the same descriptor that it is a regular one, and maps it whole;
// on failure *file is left reset and why holds the reason, and a successful mapping lasts until
// unmapFile.
MapResult mapFileReadOnly(const std::string &path, MappedFile *file, std::string *why)
{
  *file = MappedFile{};
  // Non-blocking, so that a FIFO is found out instead of waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
  {
    // Saved first, since building the message may change errno before the return tests it.
    const int error = errno;
    *why = path + ": " + std::strerror(error);
    return error == ENOENT || error == ENOTDIR ? MapResult::missing : MapResult::failed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
  {
    *why = path + ": " + std::strerror(errno);
    close(fd);
    return MapResult::failed;
  }
  if (!S_ISREG(st.st_mode))
  {
    *why = path + ": not a regular file";
    close(fd);
    return MapResult::notRegular;
  }
  file->size = size_t(st.st_size);
  // mmap refuses a length of 0 with EINVAL, so an empty file skips it and still counts as mapped.
  if (file->size > 0)
  {
    void *at = mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED)
    {
      *why = path + ": cannot map the file: " + std::strerror(errno);
      close(fd);
      *file = MappedFile{};
      return MapResult::failed;
    }
    file->bytes = static_cast<const ub1 *>(at);
  }
  close(fd); // the mapping keeps the file
  return MapResult::mapped;
}

// Needs size unchanged since the mapping, as munmap is given that length.
void unmapFile(MappedFile *file)
{
  if (file->bytes)
    munmap(const_cast<ub1 *>(file->bytes), file->size);
  *file = MappedFile{};
}

} // namespace zep
