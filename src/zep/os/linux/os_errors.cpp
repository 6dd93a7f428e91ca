// Operating-system error texts of the ZEP runtime library on Linux: the
// errno name for the short text and strerror for the message; the values the
// portable sources give for their own failures.
#include "os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

const ub4 zep::os::injectedError = EIO;
const ub4 zep::os::loopError = ELOOP;
const ub4 zep::os::existsError = EEXIST;
const ub4 zep::os::invalidError = EINVAL;

extern "C" {

void slosDep2String(ub4 osError, char *buffer, size_t length)
{
  if (!buffer || length == 0)
    return;
  const char *name = osError ? strerrorname_np(int(osError)) : nullptr;
  if (name)
    std::snprintf(buffer, length, "%s", name);
  else
    std::snprintf(buffer, length, "E%u", osError);
}

sword slosDep2Mesg(ub4 osError, char *buffer, size_t length)
{
  if (!buffer || length == 0 || osError == 0)
    return 0;
  std::snprintf(buffer, length, "%s", std::strerror(int(osError)));
  return 1;
}

} // extern "C"
