// String helpers and operating-system error texts of the ZEP runtime library.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {

size_t lstss(const char *text, size_t length, const char *pattern,
             size_t patternLength)
{
  if (patternLength == 0)
    return 0;
  if (patternLength > length)
    return length;
  for (size_t i = 0; i + patternLength <= length; ++i)
    if (std::memcmp(text + i, pattern, patternLength) == 0)
      return i;
  return length; // no match: the text's length
}

int lstmclo(const char *a, const char *b, size_t n)
{
  return std::memcmp(a, b, n) == 0 ? 0 : 1;
}

int lstprintf(char *buffer, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int n = std::vsprintf(buffer, format, args);
  va_end(args);
  return n;
}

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
