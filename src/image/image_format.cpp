// The record order shared by the store phase and the generated look-up.
#include "image/image_format.h"

int tarvekNameCompare(const char *a, const char *b)
{
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  int tie = 0;
  for (;; ++p, ++q)
  {
    int x = (*p >= 'A' && *p <= 'Z') ? *p + 32 : *p;
    int y = (*q >= 'A' && *q <= 'Z') ? *q + 32 : *q;
    if (x != y)
      return x - y;
    if (tie == 0 && *p != *q)
      tie = int(*p) - int(*q);
    if (x == 0)
      return tie;
  }
}
