// String helpers of the ZEP runtime library.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {

// A match of a nonempty pattern starts below length, so a result equal to length means none; an
// empty pattern matches at 0, even in empty text.
size_t lstss(const char *text, size_t length, const char *pattern, size_t patternLength)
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

// Tells only equal (0) from different (1), not which sorts first; n of 0 counts as equal.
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

size_t lstshow(const char *text, char *out, size_t size)
{
  static const char hex[] = "0123456789abcdef";
  size_t length = 0;
  auto put = [&](char c) {
    if (length + 1 < size)
      out[length] = c;
    // Counts past the end of out too, so a result of size or more tells the caller the text was
    // cut.
    ++length;
  };
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
  {
    if (*p < 0x20 || *p == 0x7f)
    {
      put('\\');
      put('x');
      put(hex[*p >> 4]);
      put(hex[*p & 15]);
    }
    else
      put(char(*p));
  }
  // With size 4, "a" and a newline need 5 characters: out keeps a\x and the terminator goes to
  // out[3].
  if (size)
    out[length < size ? length : size - 1] = 0;
  return length;
}

int lsthasctl(const char *text)
{
  // Read as unsigned, so that UTF-8 bytes from 0x80 up don't count as below 0x20.
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7f)
      return 1;
  return 0;
}

} // extern "C"
