// Time-zone file selection.
#include "catalog/tzfiles.h"

#include "base/error_context.h"
#include "base/home.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// The value of an environment variable through the runtime; empty when it
// is unset.
std::string environmentValue(const char *name)
{
  std::vector<char> value(ZEP_PATH_LIMIT);
  sb4 status = 0;
  const sb4 length =
      slzgetevar(&status, name, std::strlen(name), value.data(), value.size(), 0);
  // An unset variable and a value that does not fit both come out as an empty string, so callers
  // cannot tell them apart.
  return length > 0 ? std::string(value.data(), size_t(length)) : std::string();
}
} // namespace

// Only adds the explanation; ending the run is left to the caller. A code without a case here
// prints nothing.
void tarvekExplainTZFailure(ub4 kind, ub4 rc)
{
  // The variable is consulted for the small file alone. For the large one chosen stays empty, and
  // the name falls through to tzlarge.dat.
  const std::string chosen =
      kind == LDI_TZ_SMALL ? environmentValue(ZEP_TZFILE_VARIABLE) : "";
  const std::string name = !chosen.empty()        ? chosen
                           : kind == LDI_TZ_SMALL ? "tzsmall.dat"
                                                  : "tzlarge.dat";
  const char *which = kind == LDI_TZ_SMALL ? "small" : "large";
  const std::string home = environmentValue(TARVEK_HOME_VARIABLE);
  const char sep = ZEP_SEPARATOR;
  switch (rc)
  {
  case LDI_TZ_NO_HOME:
    tarvekSay("VELMAR_HOME is not set: set it to the data home, the directory "
              "that holds velcore%czoneinfo%c%s (the %s time-zone file)",
              sep, sep, name.c_str(), which);
    break;
  case LDI_TZ_INVALID_NAME:
    tarvekSay("VEL_TZFILE=%s is not a plain file name in velcore%czoneinfo",
              chosen.c_str(), sep);
    break;
  case LDI_TZ_MISSING:
    tarvekSay("%s%cvelcore%czoneinfo%c%s not found or not readable: the data "
              "home VELMAR_HOME=%s must hold the %s time-zone file (tarvek -c "
              "needs it even when the dir list packs no time-zone file)",
              home.c_str(), sep, sep, sep, name.c_str(), home.c_str(), which);
    break;
  case LDI_TZ_NOT_PACKED:
    tarvekSay("velcore%czoneinfo%c%s, the %s time-zone file, is not in the "
              "data library the runtime loaded",
              sep, sep, name.c_str(), which);
    break;
  default:
    break;
  }
}

// Takes the home off the front of the runtime's full path and splits the rest at its last
// separator. With the home /data, the path /data/velcore/zoneinfo/tzlarge.dat gives
// velcore/zoneinfo and tzlarge.dat.
void tarvekGetTZFile(ub4 kind, char *directoryPart, char *fileName, ub4 *size)
{
  // The full path may be as long as the runtime allows; only the part below
  // VELMAR_HOME has to fit the caller's buffers.
  std::vector<char> lookup(ZEP_PATH_LIMIT);
  ub2 unused1 = 0;
  ub2 unused2 = 0;
  ub4 rc = LdiTZGetPathAndSize(nullptr, kind, lookup.data(), lookup.size() - 1, size,
                               &unused1, &unused2);
  if (rc < LDI_TZ_OK)
  {
    tarvekReportFailure("Error: Cannot get path and size of the %d timezone file\n",
                        int(kind));
    // tarvekExplainTZFailure has no text for a path that is too long, so that code gets its own
    // message below.
    if (rc != LDI_TZ_TOO_LONG)
    {
      tarvekExplainTZFailure(kind, rc);
      tarvekEndRun();
    }
    tarvekFail("Error: VELMAR_HOME is too long: the timezone file's path "
               "below it is not shorter than the runtime's limit of %d "
               "bytes\n",
               int(ZEP_PATH_LIMIT));
  }
  // The look-up was offered one byte less than the buffer holds; a zero in that last byte bounds
  // the string functions used below.
  lookup.back() = 0;

  std::vector<char> home(ZEP_PATH_LIMIT);
  sb4 length = tarvekGetHome(home.data(), home.size());
  if (length <= 0)
    tarvekFail("Error: Cannot get VELMAR_HOME\n");

  // The look-up path must be the home value, one separator and a relative
  // path that holds a separator of its own.
  const size_t homeLength = size_t(length);
  const char *full = lookup.data();
  const char *relative = full + homeLength + 1;
  // The length test comes first, so the later tests read only bytes inside the path. The separator
  // test refuses a home that is merely a prefix: with /data and /database/x/y, the byte at index 5
  // is b.
  if (std::strlen(full) <= homeLength + 1 ||
      std::memcmp(full, home.data(), homeLength) != 0 ||
      full[homeLength] != ZEP_SEPARATOR || !std::strrchr(relative, ZEP_SEPARATOR))
    tarvekFail("Error: Time zone file %s does not lie in a directory below "
               "VELMAR_HOME %.*s\n",
               full, int(homeLength), home.data());
  // Both results are pieces of relative, so this one bound, at most 254 bytes and the end mark,
  // covers both copies into the caller's buffers.
  if (std::strlen(relative) >= TARVEK_TZ_BUFFER)
    tarvekFail("Error: Time zone file %s: its path below VELMAR_HOME is not "
               "shorter than %d bytes\n",
               full, int(TARVEK_TZ_BUFFER));

  std::strcpy(directoryPart, relative);
  // Cannot be null: the form check above has already found a separator in this text.
  char *last = std::strrchr(directoryPart, ZEP_SEPARATOR);
  std::strcpy(fileName, last + 1);
  *last = 0;
}

void tarvekAddTZFiles(Catalog *catalog)
{
  for (ub4 kind = LDI_TZ_SMALL; kind <= LDI_TZ_LARGE; ++kind)
  {
    char directoryPart[TARVEK_TZ_BUFFER];
    char fileName[TARVEK_TZ_BUFFER];
    ub4 size = 0;
    tarvekGetTZFile(kind, directoryPart, fileName, &size);
    SlfDirEntry entry = {}; // the kind is left to the packing checks
    entry.size = size;
    // Holds both parts, the separator and the end mark, so snprintf never cuts the path.
    char path[2 * TARVEK_TZ_BUFFER];
    std::snprintf(path, sizeof path, "%s%c%s", directoryPart, ZEP_SEPARATOR, fileName);
    // The file's own name serves as the pattern, and the path ends with it, so the extensions of
    // the dir list cannot drop the file. An --exclude pattern still can.
    tarvekFilterFile(path, fileName, &entry, catalog);
  }
}
