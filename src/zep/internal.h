/*
 * internal.h - what the sources of libzep share and nothing outside sees:
 * filling an OsErrorContext, and the fault-injection hook of the test build.
 */
#ifndef ZEP_INTERNAL_H
#define ZEP_INTERNAL_H

#include "zep_tool_api.h"

#include <cstddef>
#include <string>

namespace zep
{

// A number as the runtime's messages print it.
inline std::string num(unsigned long long v) { return std::to_string(v); }

enum class Family
{
  alloc,
  open,
  read,
  write,
  seek,
  dirOpen,
  dirRead
};

// True when this call is the one the fault-injection test build was told to
// fail (ZEP_FAULT=family:N). Always false in the library that is installed.
bool injectFault(Family family);

// Runs the shell command that the fault-injection test build was given for
// this point (ZEP_HOOK=point:command, one such line per point), once, so
// that a test can change the world at an exact moment of a run. Does nothing in the
// installed library.
void runHook(const char *point);

// Fills ctx for a failure of `call` (detail) with its short text, errno value
// and the path it concerns.
void fillError(OsErrorContext *ctx, sb4 code, const char *text, const char *call,
               const char *path, int osError);

// The value of an environment variable, as UTF-8; false when it is not set.
bool environmentValue(const char *name, std::string *value);

// Sets an environment variable of this process to a UTF-8 value; false when
// the system refuses it.
bool setEnvironmentValue(const char *name, const char *value);

// The size of a regular file that can be read (links followed), 0xFFFFFFFF
// for 4 GiB or more; false for anything else.
bool readableFileSize(const char *path, ub4 *size);

// Removes every copy that SlfReplaceBegin made and nobody committed or
// abandoned. The exit path calls it, so a failed run leaves no new file.
void removeUnfinishedReplacements();

// True once SlfReplaceForBuilds was called.
bool replacingForBuilds();

// True when path is a copy that SlfReplaceBegin made as a clone of the
// original, in the build's mode: a write to it then writes only the pages
// whose bytes differ from what the copy holds, so the copy keeps sharing
// every other block with the original.
bool replacementSharesBlocks(const char *path);

// Removes path; a large file in a process of its own that the caller does
// not wait for, so that freeing its blocks is not part of the caller's time
// (Linux; the build's replace removes the old library so).
void removeInBackground(const char *path);

// The name the process was started under, for the runtime's own messages.
const char *programName();

// The virtual file system: true once a data library has been loaded by
// lfvinit; then vfsFind answers look-ups from its image.
bool vfsActive();
const ub1 *vfsFind(const char *name, ub4 *size);
// The data library's pair of time-zone file names (small, large), or null.
const veltext *const *vfsTimeZoneNames();

// The first occurrence of the image marker in [begin, begin + length), or null
// (image_check.cpp).
const ub1 *findImageMarker(const ub1 *begin, size_t length);

// The image check (image_check.cpp), portable; the layout it checks is in
// image_layout.h.
enum class ImageState
{
  sound,
  notFilled, // store version 0: no store phase ever ran on it
  damaged
};
// Checks the image at marker (null when none was found), of which `available`
// bytes are mapped, against the number of files the library's code was built
// for and this runtime's version: header, every record's name and contents
// inside the buffer, names in the look-up's order, and the exact layout a
// store phase writes (names back to back after the records, contents at
// their aligned offsets in record order); names the look-up cannot tell
// apart must hold the same bytes. why says what is wrong.
// compiledBytes is the size of the buffer the library was built with, 0
// when unknown.
ImageState checkImage(const ub1 *marker, size_t available, ub4 compiledCount,
                      size_t compiledBytes, ub4 runtimeVersion, std::string *why);
// Whether the look-up's answer (found, size) for the name of record `index`
// of a checked image is right: that record's contents, or those of another
// record under the same name with the same bytes (one path stored twice).
bool lookupAnswers(const ub1 *marker, ub4 index, const ub1 *found, ub4 size);
} // namespace zep

#endif
