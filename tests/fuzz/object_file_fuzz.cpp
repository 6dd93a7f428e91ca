// A coverage-guided fuzz target for what reads a library file without
// loading it: the ELF and PE header readers that find the image and check
// what the loader would act on, and the image check over the image found.
// libFuzzer hands in the file's bytes in a buffer of exactly their size, so
// the address sanitizer sees any read past the end.
#include "object_file.h"

#include "image_layout.h"
#include "internal.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string why;
  zep::objectCheckLoadable(data, size, &why);
  zep::ObjectImage image;
  if (zep::objectFindImage(data, size, "zepei", &image, &why) != 0)
    return 0;
  // Whatever the file holds, the image found must lie inside it.
  if (image.offset > size || image.size > size - image.offset)
    __builtin_trap();
  // A reader that runs none of the library's code knows neither the file
  // count nor the runtime version it was built for but from the image.
  ub4 count = 0, version = 0;
  if (image.size >= TARVEK_SRC_OFF)
  {
    version = tarvekImageWord(data + image.offset + TARVEK_HDR_STORE_VERSION);
    count = tarvekImageWord(data + image.offset + TARVEK_HDR_NUMFILES);
  }
  zep::checkImage(data + image.offset, image.size, count, image.compiledBytes, version,
                  &why);
  return 0;
}
