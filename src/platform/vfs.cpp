// The virtual file system layer and the data-library API of the ZEP runtime
// library, the same on every platform; the loader behind it is the
// platform's own (moduleOpen and friends). A data library is a shared library built from the create phase's
// generated source and filled by the store phase; its <prefix>Init registers
// its look-up through ZEPSharedLibInit. lfvinit and zepDataOpen share the
// loading code below, which also checks that the image was filled: the
// buffer is found in the loaded library by its marker, and a store version of
// 0 means no store phase ever ran on it.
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
};

DataLibrary current;
bool vfsMode = false;
ZEPEnvCallbackType registered = nullptr;

constexpr sword codeNotFound = 1;
constexpr sword codeNoInit = 2;
constexpr sword codeInitFailed = 3;
constexpr sword codeNotFilled = 4;

const ub4 markerWords[4] = {ZEP_IMAGE_MARKER_0, ZEP_IMAGE_MARKER_1,
                            ZEP_IMAGE_MARKER_2, ZEP_IMAGE_MARKER_3};

// The store version word of the loaded library's image, or -1 when no
// marker was found.
long long storeVersion(void *handle)
{
  const zep::ModuleImage image = zep::moduleFindImage(handle);
  if (!image.marker || image.available < 32)
    return -1;
  ub4 word;
  std::memcpy(&word, image.marker + 20, sizeof word);
  return word;
}

void say(char *msg, size_t msglen, const std::string &text)
{
  if (msg && msglen)
    std::snprintf(msg, msglen, "%s", text.c_str());
}

sword loadDataLibrary(const char *path, const char *prefix, bool missingIsOk,
                      char *msg, size_t msglen)
{
  std::string pfx = prefix ? prefix : "zepei";
  const std::string file = zep::moduleFileName(path, pfx);
  std::string why;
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
  registered = nullptr;
  sword rc = init(nullptr, nullptr, 0, 0, nullptr);
  if (rc != ZEP_SUCCESS || !registered)
  {
    say(msg, msglen, file + ": " + pfx + "Init failed");
    return codeInitFailed;
  }
  if (storeVersion(handle) <= 0)
  {
    say(msg, msglen, file + ": the data image was never filled by a store phase");
    return codeNotFilled;
  }
  current.lookup = registered;
  current.count = count;
  current.name = name;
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
  std::string native(name);
  if (ZEP_ALT_SEPARATOR)
    for (char &c : native)
      if (c == ZEP_ALT_SEPARATOR)
        c = ZEP_SEPARATOR;
  ub4 bytes = 0;
  const ub1 *data = current.lookup(reinterpret_cast<veltext *>(native.data()),
                                   &bytes);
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

} // extern "C"
