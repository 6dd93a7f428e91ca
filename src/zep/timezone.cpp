// The time-zone file look-up of the ZEP runtime library. Outside the virtual
// file system the files live under $VELMAR_HOME/velcore/zoneinfo; inside it
// the names and sizes come from the packed image of the data library.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Turns a time-zone file kind into a path and a byte count. The name, from the environment
// override or a default, is joined to this directory and looked up in the packed image or under
// the home directory. The caller's path and size are written only on success.
const std::string zoneDirectory =
    std::string("velcore") + ZEP_SEPARATOR + "zoneinfo" + ZEP_SEPARATOR;
} // namespace

extern "C" {

ub4 LdiTZGetPathAndSize(void *, ub4 kind, char *path, size_t limit, ub4 *size, ub2 *out1,
                        ub2 *out2)
{
  if (out1)
    *out1 = 0;
  if (out2)
    *out2 = 0;
  if (kind != LDI_TZ_SMALL && kind != LDI_TZ_LARGE)
    return LDI_TZ_MISSING;

  std::string name;
  std::string chosen;
  // An empty override counts as unset, and the large kind ignores it.
  if (kind == LDI_TZ_SMALL && zep::environmentValue(ZEP_TZFILE_VARIABLE, &chosen) &&
      !chosen.empty())
  {
    // A ".." anywhere is refused, so "a..b" fails too.
    if (chosen.find_first_of(std::string(1, ZEP_SEPARATOR) + "/") != std::string::npos ||
        chosen.find("..") != std::string::npos)
      return LDI_TZ_INVALID_NAME;
    name = chosen;
  }

  std::string full;
  ub4 bytes = 0;
  if (zep::vfsActive())
  {
    if (name.empty())
    {
      const veltext *const *names = zep::vfsTimeZoneNames();
      // Kind 1 reads slot 0, kind 2 slot 1.
      if (!names || !names[kind - 1])
        return LDI_TZ_NOT_PACKED;
      name = reinterpret_cast<const char *>(names[kind - 1]);
    }
    full = zoneDirectory + name;
    if (!zep::vfsFind(full.c_str(), &bytes))
      return LDI_TZ_NOT_PACKED;
  }
  else
  {
    std::string home;
    if (!zep::environmentValue(ZEP_HOME_VARIABLE, &home) || home.empty())
      return LDI_TZ_NO_HOME;
    if (name.empty())
      name = kind == LDI_TZ_SMALL ? "tzsmall.dat" : "tzlarge.dat";
    full = home + ZEP_SEPARATOR + zoneDirectory + name;
    // Measured before the file is looked for, so an overlong path never gives LDI_TZ_MISSING.
    if (full.size() >= limit || full.size() >= ZEP_PATH_LIMIT)
      return LDI_TZ_TOO_LONG;
    if (!zep::readableFileSize(full.c_str(), &bytes))
      return LDI_TZ_MISSING;
  }
  if (full.size() >= limit || full.size() >= ZEP_PATH_LIMIT)
    return LDI_TZ_TOO_LONG;
  // Copies the NUL too: with limit 10, a 9-character path fills all 10 bytes.
  std::memcpy(path, full.c_str(), full.size() + 1);
  if (size)
    *size = bytes;
  return LDI_TZ_OK;
}

} // extern "C"
