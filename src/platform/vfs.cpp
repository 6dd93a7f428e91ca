// The virtual file system layer and the data-library API of the ZEP runtime
// library, the same on every platform; the loader behind it is the
// platform's own (moduleOpen and friends). A data library is a shared library
// built from the create phase's generated source and filled by the store
// phase; its <prefix>Init registers its look-up through ZEPSharedLibInit.
// lfvinit and zepDataOpen share the loading code below, which accepts a
// library only when its file is whole (moduleCheckFile) and its image, found
// in the loaded library by its marker, was filled by a store phase of this
// runtime and is sound throughout (checkImage); the result codes are listed
// in zep.h.
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

struct DataLibrary
{
  ZEPEnvCallbackType lookup = nullptr;
  ub4 (*count)() = nullptr;
  const veltext *(*name)(ub4) = nullptr;
  const ub1 *image = nullptr; // its marker, checked when it was opened
};

DataLibrary current;
bool vfsMode = false;
ZEPEnvCallbackType registered = nullptr;

// Result codes of lfvinit and zepDataOpen, as zep.h documents them. 5 is left
// out: the time-zone look-up gives it for a file not in the packed image.
constexpr sword codeNotFound = ZEP_DATA_NOT_LOADED;
constexpr sword codeNoInit = ZEP_DATA_NO_INIT;
constexpr sword codeInitFailed = ZEP_DATA_INIT_FAILED;
constexpr sword codeNotFilled = ZEP_DATA_NOT_FILLED;
constexpr sword codeDamaged = ZEP_DATA_DAMAGED;

const ub4 markerWords[4] = {ZEP_IMAGE_MARKER_0, ZEP_IMAGE_MARKER_1,
                            ZEP_IMAGE_MARKER_2, ZEP_IMAGE_MARKER_3};

void say(char *msg, size_t msglen, const std::string &text)
{
  if (msg && msglen)
    std::snprintf(msg, msglen, "%s", text.c_str());
}

// The image is checked before <prefix>Init runs and before the look-up is
// trusted with a single name: the generated code believes every word of it.
sword loadDataLibrary(const char *path, const char *prefix, bool missingIsOk,
                      char *msg, size_t msglen)
{
  std::string pfx = prefix ? prefix : "zepei";
  const std::string file = zep::moduleFileName(path, pfx);
  std::string why;
  switch (zep::moduleCheckFile(file, &why))
  {
  case zep::ModuleFile::fine:
    break;
  case zep::ModuleFile::notLoadable:
    say(msg, msglen, why);
    return codeNotFound;
  case zep::ModuleFile::damaged:
    say(msg, msglen, why);
    return codeDamaged;
  }
  bool missing = false;
  void *handle = zep::moduleOpen(file, &why, &missing);
  if (!handle)
  {
    say(msg, msglen, why);
    if (missingIsOk && missing)
      return 0;
    return codeNotFound;
  }
  using InitFn = sword (*)(dvoid *, dvoid *, ub4, sword, dvoid **);
  auto init = reinterpret_cast<InitFn>(zep::moduleSymbol(handle, pfx + "Init"));
  auto count = reinterpret_cast<ub4 (*)()>(
      zep::moduleSymbol(handle, pfx + "GetNumFiles"));
  auto name = reinterpret_cast<const veltext *(*)(ub4)>(
      zep::moduleSymbol(handle, pfx + "GetFileName"));
  if (!init || !count || !name)
  {
    say(msg, msglen, file + ": no " + pfx + "Init, " + pfx + "GetNumFiles or " +
                         pfx + "GetFileName in the library");
    zep::moduleClose(handle);
    return codeNoInit;
  }
  // GetNumFiles returns a constant of the generated code; it reads nothing.
  const zep::ModuleImage image = zep::moduleFindImage(handle);
  const size_t compiledBytes = zep::moduleObjectSize(handle, pfx + "FileBuffer");
  switch (zep::checkImage(image.marker, image.available, count(), compiledBytes,
                          vsnnum, &why))
  {
  case zep::ImageState::sound:
    break;
  case zep::ImageState::notFilled:
    say(msg, msglen, file + ": the data image was never filled by a store phase");
    zep::moduleClose(handle);
    return codeNotFilled;
  case zep::ImageState::damaged:
    say(msg, msglen, file + ": damaged data image: " + why);
    zep::moduleClose(handle);
    return codeDamaged;
  }
  registered = nullptr;
  sword rc = init(nullptr, nullptr, 0, 0, nullptr);
  if (rc != ZEP_SUCCESS || !registered)
  {
    // NUMFILES was checked against the compiled count above, so what the
    // generated Init still refuses is an ARRSIZE word it was not built with.
    say(msg, msglen, file + ": damaged data image: " + pfx +
                         "Init failed: the ARRSIZE word is not the one compiled in");
    return codeInitFailed;
  }
  // The image checked is the first marker in the module; make sure it is the
  // one the look-up reads (a second marker can sit in packed contents).
  if (count() > 0 &&
      name(0) != image.marker + 32 + zep::imageRecord(image.marker, 0).name)
  {
    registered = nullptr;
    say(msg, msglen, file + ": damaged data image: the image found by its marker "
                            "is not the one the library's look-up reads");
    return codeDamaged;
  }
  current.lookup = registered;
  current.count = count;
  current.name = name;
  current.image = image.marker;
  return 0;
}

} // namespace

namespace zep
{
bool vfsActive() { return vfsMode; }

const ub1 *findImageMarker(const ub1 *begin, size_t length)
{
  const ub1 firstByte = *reinterpret_cast<const ub1 *>(markerWords);
  const ub1 *p = begin;
  const ub1 *end = begin + length;
  while (end - p >= 32)
  {
    p = static_cast<const ub1 *>(std::memchr(p, firstByte, size_t(end - p - 31)));
    if (!p)
      return nullptr;
    if (std::memcmp(p, markerWords, sizeof markerWords) == 0)
      return p;
    ++p;
  }
  return nullptr;
}

const ub1 *vfsFind(const char *name, ub4 *size)
{
  if (!current.lookup)
    return nullptr;
  // The image names files with the native separator; a caller may use the
  // other one the platform accepts.
  // Only such a name is copied: a look-up is on the client's hot path.
  std::string native;
  const char *asked = name;
  if (ZEP_ALT_SEPARATOR && std::strchr(name, ZEP_ALT_SEPARATOR))
  {
    native = name;
    for (char &c : native)
      if (c == ZEP_ALT_SEPARATOR)
        c = ZEP_SEPARATOR;
    asked = native.c_str();
  }
  ub4 bytes = 0;
  const ub1 *data = current.lookup(
      reinterpret_cast<veltext *>(const_cast<char *>(asked)), &bytes);
  if (data && size)
    *size = bytes;
  return data;
}

const veltext *const *vfsTimeZoneNames()
{
  if (!current.lookup)
    return nullptr;
  ub4 which = 1;
  return reinterpret_cast<const veltext *const *>(
      current.lookup(nullptr, &which));
}
} // namespace zep

extern "C" {

sword ZEPSharedLibInit(dvoid *, dvoid *, ub4, sword, dvoid **,
                       ZEPEnvCallbackType lookup)
{
  registered = lookup;
  return lookup ? ZEP_SUCCESS : ZEP_ERROR;
}

sword lfvinit(int)
{
  if (vfsMode)
    return 0;
  sword rc = loadDataLibrary(nullptr, "zepei", true, nullptr, 0);
  if (rc == 0 && current.lookup)
    vfsMode = true;
  return rc;
}

sword lfvIsVfsMode(const char *, int, int) { return vfsMode ? 1 : 0; }

sword zepDataOpen(const char *path, const char *prefix, char *msg,
                  size_t msglen)
{
  return loadDataLibrary(path, prefix, false, msg, msglen);
}

ub4 zepDataFileCount(void) { return current.count ? current.count() : 0; }

const char *zepDataFileName(ub4 index)
{
  if (!current.name)
    return nullptr;
  return reinterpret_cast<const char *>(current.name(index));
}

const ub1 *zepDataFind(const char *name, ub4 *size)
{
  return zep::vfsFind(name, size);
}

sword zepDataCheck(char *msg, size_t msglen)
{
  if (!current.lookup || !current.image)
  {
    say(msg, msglen, "no data library is open");
    return codeNotFound;
  }
  const ub4 n = current.count();
  for (ub4 i = 0; i < n; ++i)
  {
    const veltext *name = current.name(i);
    ub4 size = 0; // non-zero would ask for the time-zone names
    const ub1 *found = current.lookup(const_cast<veltext *>(name), &size);
    const std::string rec = "record " + std::to_string(i) + " (" +
                            reinterpret_cast<const char *>(name) + "): ";
    if (!found)
    {
      say(msg, msglen, rec + "not found by name through the look-up");
      return codeDamaged;
    }
    if (!zep::lookupAnswers(current.image, i, found, size))
    {
      say(msg, msglen, rec + "the look-up by its name gives another record's contents");
      return codeDamaged;
    }
  }
  say(msg, msglen, std::to_string(n) + (n == 1 ? " file" : " files") +
                       ", each found by name");
  return 0;
}

} // extern "C"
