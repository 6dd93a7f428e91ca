// Environment variables and host information of the ZEP runtime library,
// over each system's own look-ups (os.h, zep::environmentValue).
#include "os.h"

#include <cstring>
#include <string>

extern "C" {

// Copies an environment variable or one line of host facts into a caller's buffer, and sets
// variables. Both readers return the number of bytes copied, which the caller must go by, because
// a closing zero is not promised. Text that is too long is refused with -1 by slzgetevar but cut
// to the limit by slgsds.
sb4 slzgetevar(sb4 *status, const char *name, size_t nameLength, char *buffer,
               size_t bufferLength, ub4)
{
  std::string key(name, nameLength);
  std::string value;
  if (status)
    *status = 0;
  if (!zep::environmentValue(key.c_str(), &value) || value.empty())
    return 0;
  if (value.size() > bufferLength)
  {
    if (status)
      *status = 1; // does not fit: reported as not available
    return -1;
  }
  std::memcpy(buffer, value.data(), value.size());
  // A value of 8 bytes fits a buffer of 8 and returns 8, with no zero after it.
  if (value.size() < bufferLength)
    buffer[value.size()] = 0;
  return sb4(value.size());
}

sb4 slzsetevar(const char *name, const char *value)
{
  return zep::setEnvironmentValue(name, value) ? 0 : -1;
}

ub4 slgsds(ub4 index, char *buffer, size_t limit)
{
  zep::os::Host host;
  if (!zep::os::describeHost(&host))
    return 0;
  std::string entry;
  std::string home;
  switch (index)
  {
  case ZEP_HOST_SYSTEM:
    entry = "system name = " + host.system;
    break;
  case ZEP_HOST_RELEASE:
    entry = "release = " + host.release;
    break;
  case ZEP_HOST_MACHINE:
    entry = "machine = " + host.machine;
    break;
  case ZEP_HOST_HOME:
    zep::environmentValue(ZEP_HOME_VARIABLE, &home);
    entry = "velmar_home = " + home;
    break;
  case ZEP_HOST_NODE:
    entry = "node name = " + host.node;
    break;
  default:
    return 0;
  }
  // The newline counts towards the limit and is the first byte lost to a cut.
  entry += '\n';
  size_t n = entry.size() < limit ? entry.size() : limit;
  std::memcpy(buffer, entry.data(), n);
  return ub4(n);
}

} // extern "C"
