// Reading a library file as bytes: finding the image and checking what the
// loader acts on (object_file.h).
#include "object_file.h"

#include "internal.h"

namespace zep
{

sword objectFindImage(const ub1 *file, size_t fileSize, const std::string &,
                      ObjectImage *image, std::string *why)
{
  const ub1 *marker = findImageMarker(file, fileSize);
  if (!marker)
  {
    if (why)
      *why = "no data image in the file";
    return ZEP_DATA_DAMAGED;
  }
  image->offset = size_t(marker - file);
  image->size = fileSize - image->offset;
  return 0;
}

sword objectCheckLoadable(const ub1 *, size_t, std::string *) { return 0; }

} // namespace zep
