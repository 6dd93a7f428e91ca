/*
 * mapped_file.h - a whole file mapped read-only into memory, for readers that
 * inspect a library's bytes without handing it to the loader. One
 * implementation per platform (linux/, win32/). Only regular files are
 * mapped: a FIFO or a device is refused without blocking on it.
 */
#ifndef ZEP_MAPPED_FILE_H
#define ZEP_MAPPED_FILE_H

#include "zep_tool_api.h"

#include <cstddef>
#include <string>

namespace zep
{

struct MappedFile
{
  const ub1 *bytes = nullptr; // null for an empty file
  size_t size = 0;
  void *system = nullptr; // the platform's own record of the mapping
};

enum class MapResult
{
  mapped,
  missing,    // nothing at that path
  notRegular, // a directory, FIFO, device...
  failed      // it could not be opened, read or mapped
};

// Maps the file at path (UTF-8) read-only; why names the path and the reason
// unless the result is mapped.
MapResult mapFileReadOnly(const std::string &path, MappedFile *file, std::string *why);
void unmapFile(MappedFile *file);

} // namespace zep

#endif
