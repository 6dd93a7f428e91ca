// Environment variables, host information and the process's command line of
// the ZEP runtime library on Linux.
#include "os.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/utsname.h>

bool zep::os::describeHost(Host *host)
{
  struct utsname u;
  if (uname(&u) != 0)
    return false;
  *host = {u.sysname, u.release, u.machine, u.nodename};
  return true;
}

namespace zep
{
bool environmentValue(const char *name, std::string *value)
{
  const char *text = std::getenv(name);
  if (!text)
    return false;
  *value = text;
  return true;
}

bool setEnvironmentValue(const char *name, const char *value)
{
  return setenv(name, value, 1) == 0;
}
} // namespace zep

// The command line and the standard streams are bytes already.
extern "C" sword slzinit(int *, char ***) { return 0; }

const char *zep::programName()
{
  // glibc keeps the last component of argv[0] for exactly this use.
  return program_invocation_short_name && *program_invocation_short_name
             ? program_invocation_short_name
             : "zep";
}
