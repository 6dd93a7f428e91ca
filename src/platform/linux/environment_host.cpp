// Environment variables and host information of the ZEP runtime library.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/utsname.h>

extern "C" {

sb4 slzgetevar(sb4 *status, const char *name, size_t nameLength, char *buffer,
               size_t bufferLength, ub4)
{
  std::string key(name, nameLength);
  const char *value = std::getenv(key.c_str());
  if (status)
    *status = 0;
  if (!value || !*value)
    return 0;
  size_t length = std::strlen(value);
  if (length > bufferLength)
  {
    if (status)
      *status = 1; // does not fit: reported as not available
    return -1;
  }
  std::memcpy(buffer, value, length);
  if (length < bufferLength)
    buffer[length] = 0;
  return sb4(length);
}

ub4 slgsds(ub4 index, char *buffer, size_t limit)
{
  struct utsname u;
  if (uname(&u) != 0)
    return 0;
  const char *home = std::getenv("VELMAR_HOME");
  std::string entry;
  switch (index)
  {
  case 0: entry = std::string("system name = ") + u.sysname; break;
  case 1: entry = std::string("release = ") + u.release; break;
  case 2: entry = std::string("machine = ") + u.machine; break;
  case 3: entry = std::string("velmar_home = ") + (home ? home : ""); break;
  case 4: entry = std::string("node name = ") + u.nodename; break;
  default: return 0;
  }
  entry += '\n';
  size_t n = entry.size() < limit ? entry.size() : limit;
  std::memcpy(buffer, entry.data(), n);
  return ub4(n);
}

} // extern "C"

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
