// Reading a library file as bytes: finding the image and checking what the
// loader acts on (object_file.h). ELF64 and PE32+ are both read, by the same
// portable code on every platform, so that the tool on Linux can read a
// Windows library and the other way round; the readers are elf.cpp
// and pe.cpp. Every field is decoded from little-endian bytes and
// every offset, size and count is checked against the file before a byte
// behind it is read.
#include "bytes.h"

#include "image_layout.h"
#include "internal.h"

namespace zep::object
{

sword imageAtBuffer(const Bytes &f, u64 off, u64 size, u64 compiledBytes,
                    const std::string &prefix, ObjectImage *image, std::string *why)
{
  if (findImageMarker(f.p + off, TARVEK_SRC_OFF) != f.p + off)
    return damaged(why, prefix + "FileBuffer does not start with the image marker");
  image->offset = size_t(off);
  image->size = size_t(size);
  image->compiledBytes = size_t(compiledBytes);
  return 0;
}

bool imageInRange(const Bytes &f, u64 off, u64 len, ObjectImage *image)
{
  const ub1 *at = findImageMarker(f.p + off, size_t(len));
  if (!at)
    return false;
  image->offset = size_t(at - f.p);
  image->size = size_t(off + len - image->offset);
  image->compiledBytes = 0;
  return true;
}

} // namespace zep::object

namespace zep
{

using namespace object;

sword objectFindImage(const ub1 *file, size_t fileSize, const std::string &prefix,
                      ObjectImage *image, std::string *why)
{
  const Bytes f{file, fileSize};
  if (isElf(f))
    return findElfImage(f, prefix, image, why);
  if (isPe(f))
    return findPeImage(f, prefix, image, why);
  return notLoaded(why, "not an ELF or PE library");
}

sword objectRunPath(const ub1 *file, size_t fileSize, ObjectRunPath *paths,
                    std::string *why)
{
  const Bytes f{file, fileSize};
  if (!isElf(f))
    return notLoaded(why, "not an ELF file");
  return elfRunPath(f, paths, why);
}

size_t objectSymbolSize(const ub1 *file, size_t fileSize, const std::string &name)
{
  const Bytes f{file, fileSize};
  return isElf(f) ? elfObjectSize(f, name) : 0;
}

bool objectElfKind(const ub1 *file, size_t fileSize, unsigned *elfClass,
                   unsigned *machine)
{
  return elfKind(Bytes{file, fileSize}, elfClass, machine);
}

sword objectCheckExtent(const ub1 *file, size_t fileSize, std::string *why)
{
  return checkPeExtent(Bytes{file, fileSize}, why);
}

bool objectPeSections(const ub1 *headers, size_t headerBytes,
                      std::vector<ObjectSection> *sections)
{
  return peSections(Bytes{headers, headerBytes}, sections);
}

sword objectCheckLoadable(const ub1 *file, size_t fileSize, std::string *why)
{
  const Bytes f{file, fileSize};
  if (isElf(f))
    return checkElfLoadable(f, why);
  if (isPe(f))
    return checkPeLoadable(f, why);
  return notLoaded(why, "not an ELF or PE library");
}

sword objectExports(const ub1 *file, size_t fileSize, std::vector<std::string> *names,
                    bool *known, std::string *why)
{
  const Bytes f{file, fileSize};
  names->clear();
  *known = true;
  if (isElf(f))
    return elfExports(f, names, known, why);
  if (isPe(f))
    return peExports(f, names, why);
  *known = false;
  return notLoaded(why, "not an ELF or PE library");
}

} // namespace zep
