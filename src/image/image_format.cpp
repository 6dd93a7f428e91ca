// The record order shared by the store phase and the generated look-up, and
// the size of a buffer both phases check against the link limit.
#include "image/image_format.h"

#include "base/error_context.h"
#include "catalog/packable.h"

#include <cstring>

int tarvekNameCompare(const char *a, const char *b)
{
  const int folded = tarvekFoldCompare(a, b);
  return folded != 0 ? folded : std::strcmp(a, b);
}

unsigned long long tarvekBufferBytes(ub4 n, const char *const *names,
                                     const ub4 *sizes)
{
  unsigned long long nameBytes = 0;
  unsigned long long dataBytes = 0;
  for (ub4 i = 0; i < n; ++i)
  {
    nameBytes += std::strlen(names[i]) + 1;
    dataBytes += (sizes[i] + 7ull) & ~7ull;
  }
  return ((nameBytes + 7) & ~7ull) + dataBytes + 16ull * n + TARVEK_SRC_OFF;
}

void tarvekCheckLinkLimit(unsigned long long totalBytes)
{
  if (totalBytes > TARVEK_LINK_LIMIT)
    tarvekFail("Error: The files need a buffer of %llu bytes; a data library "
               "links with a buffer of at most %llu bytes\n",
               totalBytes, TARVEK_LINK_LIMIT);
}
