/*
 * loader.h - the operating system's loader as the data-library side of
 * libzep uses it: which file a data library is, the check of that file
 * before it is loaded, loading it and finding its symbols and image. One
 * implementation per platform (linux/loader.cpp, win32/loader.cpp).
 */
#ifndef ZEP_LOADER_H
#define ZEP_LOADER_H

#include "zep_tool_api.h"

#include <cstddef>
#include <string>

namespace zep
{

// moduleFileName: the file to load, path as given (made explicitly relative
// where the loader would otherwise search) or the platform's name for a data
// library with that symbol prefix.
std::string moduleFileName(const char *path, const std::string &prefix);
// The file that moduleCheckFile checked, kept open so that moduleOpen loads
// that very file and not whatever the path names by then (Linux: its
// descriptor; Windows: a handle that lets nobody write, rename or delete the
// file until it is loaded, and the full path the loader is given).
struct CheckedFile
{
  int fd = -1;
  void *handle = nullptr;
  std::string located;
  int error = 0; // why the file could not be opened for the check
};
// A loaded module, or null with the loader's reason in why and missing set
// when the file does not exist. checked is what moduleCheckFile gave for
// file; moduleOpen takes it over (the module holds it until it is closed).
void *moduleOpen(const std::string &file, CheckedFile *checked, std::string *why,
                 bool *missing);
void *moduleSymbol(void *handle, const std::string &name);
void moduleClose(void *handle);
// Where the image marker lies in the loaded module's readable memory, and how
// many bytes from it on are mapped in the same segment; null when none.
struct ModuleImage
{
  const ub1 *marker = nullptr;
  size_t available = 0;
};
ModuleImage moduleFindImage(void *handle);
// The size in bytes of the module's data object `name`, a local symbol of
// the generated code, as the module's file records it; 0 when that cannot be
// told (a stripped file, a platform without the information).
size_t moduleObjectSize(void *handle, const std::string &name);

// What the platform's loader check says of a library file before it is
// loaded. A file the loader would map beyond its end (a truncated file) makes
// the loader itself die of a bus error, so it has to be refused unloaded.
enum class ModuleFile
{
  fine,        // load it; the loader reports anything else wrong with it
  notLoadable, // not a regular file (a FIFO would block the loader)
  damaged      // shorter than its headers claim
};
// file is what moduleFileName gave: a path, or a bare name that the Linux
// check follows along LD_LIBRARY_PATH as the loader would. why says what is
// wrong unless the result is fine. Only a fine file is kept in checked.
ModuleFile moduleCheckFile(const std::string &file, CheckedFile *checked,
                           std::string *why);

// The file the platform's loader would load for `file`, a result of
// moduleFileName: a path as it is, a bare name looked up along the loader's
// search order without loading anything. Empty when none is found.
std::string moduleLocate(const std::string &file);

} // namespace zep

#endif
