/*
 * internal.h - what the sources of libzep share and nothing outside sees:
 * filling an OsErrorContext, and the fault-injection hook of the test build.
 */
#ifndef ZEP_INTERNAL_H
#define ZEP_INTERNAL_H

#include "zep_runtime.h"

namespace zep
{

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

// Fills ctx for a failure of `call` (detail) with its short text, errno value
// and the path it concerns.
void fillError(OsErrorContext *ctx, sb4 code, const char *text,
               const char *call, const char *path, int osError);

// Result codes that the runtime puts into OsErrorContext.errorCode.
constexpr sb4 errOpen = 2;
constexpr sb4 errClose = 3;
constexpr sb4 errSeek = 4;
constexpr sb4 errRead = 6;
constexpr sb4 errWrite = 7;
constexpr sb4 errAccess = 8;
constexpr sb4 errDirOpen = 9;
constexpr sb4 errDirRead = 10;

} // namespace zep

#endif

namespace zep
{
// The virtual file system: true once a data library has been loaded by
// lfvinit; then vfsFind answers look-ups from its image.
bool vfsActive();
const ub1 *vfsFind(const char *name, ub4 *size);
// The data library's pair of time-zone file names (small, large), or null.
const veltext *const *vfsTimeZoneNames();
} // namespace zep
