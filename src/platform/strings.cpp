// String helpers of the ZEP runtime library.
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
  // With length 5 and patternLength 2, i runs from 0 to 3, so memcmp stays inside the text.
  for (size_t i = 0; i + patternLength <= length; ++i)
    if (std::memcmp(text + i, pattern, patternLength) == 0)
      return i;
  return length; // no match: the text's length
}

int lstmclo(const char *a, const char *b, size_t n)
{
  // Drops memcmp's sign: the result tells equal from different, not which side sorts first. An n
  // of 0 gives 0.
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

} // extern "C"
