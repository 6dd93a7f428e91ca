// Time-zone file selection.
#include "catalog/tzfiles.h"

#include "base/error_context.h"

#include <cstdio>
#include <cstring>

// Adds the time-zone files to a catalog under paths relative to VELMAR_HOME. For each kind in turn
// the full path and size are looked up, the home directory is cut off, and the rest is split at
// its last separator into directory and file name. The two parts are then joined again and handed
// to the catalog's filter with the size.
void tarvekGetTZFile(ub4 kind, char *directoryPart, char *fileName, ub4 *size)
{
  char lookup[TARVEK_TZ_BUFFER];
  ub2 unused1 = 0;
  ub2 unused2 = 0;
  ub4 rc = LdiTZGetPathAndSize(nullptr, kind, lookup, TARVEK_TZ_BUFFER - 1,
                               size, &unused1, &unused2);
  if (rc < LDI_TZ_OK)
    tarvekFail("Error: Cannot get path and size of the %d timezone file\n",
               int(kind));
  // The look-up was told of one byte less than the buffer has, so this last byte is free for a
  // terminator that bounds the string calls below.
  lookup[TARVEK_TZ_BUFFER - 1] = 0;

  char home[TARVEK_TZ_BUFFER];
  sb4 status = 0;
  sb4 length = slzgetevar(&status, "VELMAR_HOME", 11, home, sizeof home, 0);
  if (length <= 0)
    tarvekFail("Error: Cannot get VELMAR_HOME\n");

  // The look-up path must be the home value, one separator and a relative
  // path that holds a separator of its own.
  const size_t homeLength = size_t(length);
  // With home "/opt/v" (length 6) and look-up "/opt/v/a/b.dat", relative starts at index 7 and
  // reads "a/b.dat". It is searched only after the length test has shown that text follows the
  // separator.
  const char *relative = lookup + homeLength + 1;
  if (std::strlen(lookup) <= homeLength + 1 ||
      std::memcmp(lookup, home, homeLength) != 0 ||
      lookup[homeLength] != ZEP_SEPARATOR ||
      !std::strrchr(relative, ZEP_SEPARATOR))
    tarvekFail("Error: Time zone file %s does not lie in a directory below "
               "VELMAR_HOME %.*s\n",
               lookup, int(homeLength), home);

  // "a/b.dat" becomes directory "a" and file name "b.dat"; the search cannot give null, since the
  // test above found a separator.
  std::strcpy(directoryPart, relative);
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
    // Two parts of at most TARVEK_TZ_BUFFER - 1 characters, the separator and the NUL fill exactly
    // this size, so nothing is cut off.
    char path[2 * TARVEK_TZ_BUFFER];
    std::snprintf(path, sizeof path, "%s%c%s", directoryPart, ZEP_SEPARATOR,
                  fileName);
    tarvekFilterFile(path, fileName, &entry, catalog);
  }
}
