// The size of a buffer both phases check against the link limit.
#include "image/image_format.h"

#include "base/error_context.h"

#include <cstring>

unsigned long long tarvekBufferBytes(ub4 n, const char *const *names, const ub4 *sizes)
{
  unsigned long long nameBytes = 0;
  unsigned long long dataBytes = 0;
  for (ub4 i = 0; i < n; ++i)
  {
    // The + 1 counts the NUL that the store writes after each name.
    nameBytes += std::strlen(names[i]) + 1;
    // The size is widened before it is rounded up, since 0xFFFFFFFF would wrap to 0 in 32 bits; 13
    // bytes count as 16.
    dataBytes += align8<unsigned long long>(sizes[i]);
  }
  return tarvekTotalBytes(n, nameBytes, dataBytes);
}

void tarvekCheckLinkLimit(unsigned long long totalBytes)
{
  // A total of exactly the limit, 2147418112 bytes, still passes.
  if (totalBytes > TARVEK_LINK_LIMIT)
    tarvekFail("Error: The files need a buffer of %llu bytes; a data library "
               "links with a buffer of at most %llu bytes\n",
               totalBytes, TARVEK_LINK_LIMIT);
}
