// The virtual file system layer and the calls of the data-library API that
// read the library opened last, the same on every platform. Both rest on the
// handles of library.cpp: lfvinit loads libzepei.so (zepei.dll) as
// zepLibOpen would, zepDataOpen opens a handle and makes it the current one.
// A library opened earlier stays loaded, so the pointers a caller already got
// from it stay good; the result codes are listed in zep.h.
//
// Which library is the current one, whether lfvinit has run and the list of
// opened ones are shared by every thread: one lock (lock.h) guards them. A handle is
// never closed here, so a thread may go on reading the library it found
// current after another thread made a newer one current.
#include "image_layout.h"
#include "internal.h"
#include "library.h"
#include "lock.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

zepLib *current = nullptr;
bool vfsMode = false;
// Every library these calls opened: none is closed, so what a caller read
// from an earlier one stays valid. The list is never destroyed, so they stay
// reachable to the very end of the process.
std::vector<zepLib *> &opened = *new std::vector<zepLib *>;

zepLib *currentLibrary()
{
  const zep::LockHold hold(zep::SharedLock::currentLibrary);
  return current;
}

} // namespace

namespace zep
{
bool vfsActive()
{
  const zep::LockHold hold(zep::SharedLock::currentLibrary);
  return vfsMode;
}

const ub1 *vfsFind(const char *name, ub4 *size)
{
  return zepLibFind(currentLibrary(), name, size);
}

const veltext *const *vfsTimeZoneNames()
{
  return libraryTimeZoneNames(currentLibrary());
}
} // namespace zep

extern "C" {

sword lfvinit(int)
{
  const zep::LockHold hold(zep::SharedLock::currentLibrary);
  if (vfsMode)
    return 0;
  zepLib *lib = nullptr;
  const sword rc = zep::libraryLoad(nullptr, "zepei", true, &lib, nullptr, 0);
  if (rc == 0 && lib)
  {
    opened.push_back(lib);
    current = lib;
    vfsMode = true;
  }
  return rc;
}

sword lfvIsVfsMode(const char *, int, int) { return zep::vfsActive() ? 1 : 0; }

sword zepDataOpen(const char *path, const char *prefix, char *msg, size_t msglen)
{
  zepLib *lib = nullptr;
  const sword rc = zep::libraryLoad(path, prefix, false, &lib, msg, msglen);
  if (rc == 0)
  {
    const zep::LockHold hold(zep::SharedLock::currentLibrary);
    opened.push_back(lib);
    current = lib;
  }
  return rc;
}

ub4 zepDataFileCount(void) { return zepLibFileCount(currentLibrary()); }

const char *zepDataFileName(ub4 index) { return zepLibFileName(currentLibrary(), index); }

const ub1 *zepDataFind(const char *name, ub4 *size)
{
  return zepLibFind(currentLibrary(), name, size);
}

sword zepDataCheck(char *msg, size_t msglen)
{
  return zepLibCheck(currentLibrary(), msg, msglen);
}

} // extern "C"
