// The record order shared by the store phase and the generated look-up.
#include "image/image_format.h"

#include "catalog/packable.h"

#include <cstring>

int tarvekNameCompare(const char *a, const char *b)
{
  const int folded = tarvekFoldCompare(a, b);
  return folded != 0 ? folded : std::strcmp(a, b);
}
