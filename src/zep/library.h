/*
 * library.h - the handles of the data-library API (zepLib) as the rest of
 * libzep sees them. A handle is either loaded (the platform's loader ran the
 * library's <prefix>Init, whose look-up answers) or mapped (the file's bytes
 * mapped read-only, the image found through its headers and searched by the
 * runtime itself; no code of the library runs). Either way the image was
 * checked whole before the handle was handed out.
 */
#ifndef ZEP_LIBRARY_H
#define ZEP_LIBRARY_H

#include "zep_tool_api.h"

#include <cstddef>

namespace zep
{
// Loads a data library as zepLibOpen does. With missingIsOk, a library the
// loader cannot find gives 0 and a null *lib (the virtual file system then
// stays off).
sword libraryLoad(const char *path, const char *prefix, bool missingIsOk, zepLib **lib,
                  char *msg, size_t msglen);
// The pair of time-zone file names of a loaded library, or null.
const veltext *const *libraryTimeZoneNames(const zepLib *lib);
// Writes text into msg (msglen bytes, always terminated) when msg is not null.
void sayMessage(char *msg, size_t msglen, const char *text);
} // namespace zep

#endif
