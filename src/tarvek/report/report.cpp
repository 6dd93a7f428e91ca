// The version and time-zone report.
#include "report/report.h"

#include "base/error_context.h"
#include "catalog/tzfiles.h"
#include "zep_tool_api.h"

#include <cstdio>
#include <cstring>

namespace
{
// Size of each buffer handed to Slfpfn. printTimeZoneFile takes the array by reference with this
// size in its type, so a caller's array of another size does not compile.
constexpr size_t partSize = 255;

// One time-zone file line: the path as the runtime gives it, or for the
// time-zone report the name and extension that Slfpfn takes from it.
void printTimeZoneFile(const char *label, const char *path, bool split,
                       char (&parts)[4][partSize])
{
  // Slfpfn fills all four parts, but only the name (0) and extension (2) are printed, so the
  // directory and version are dropped.
  if (split)
  {
    Slfpfn(parts[0], parts[1], parts[2], parts[3], path, 0, 0);
    slzprintf("%s timezone file = %s.%s\n", label, parts[0], parts[2]);
  }
  else
    slzprintf("%s timezone file = %s\n", label, path);
}

// The host lines of the report: the system, its release and the machine,
// not the home or the node name.
constexpr ub4 reportedHostLines[] = {ZEP_HOST_SYSTEM, ZEP_HOST_RELEASE, ZEP_HOST_MACHINE};

constexpr char timeZoneVariable[] = ZEP_TZFILE_VARIABLE;
} // namespace

// Returns 0 when both files were found, else -1. The small file is resolved first, and a failure
// there ends the section before the large one is tried.
int tarvekReportTimeZones(bool split)
{
  const bool vfs = lfvIsVfsMode("rdbms", 1, 1) != 0;
  char parts[4][partSize] = {}; // name, directory, extension, version

  slzprintf(vfs ? "Operating in Pellum Client mode.\n\n"
                : "Operating in VELMAR_HOME environment.\n\n");

  char chosen[255];
  sb4 status = 0;
  // The value is printed by its returned length, not up to a terminator. A length of zero or less
  // counts as unset, here and in the choice of error message below.
  sb4 chosenLength = slzgetevar(&status, timeZoneVariable, sizeof timeZoneVariable - 1,
                                chosen, sizeof chosen, 0);
  if (chosenLength > 0)
    slzprintf("Time zone file %.*s set in VEL_TZFILE environment variable will "
              "be used.\n",
              int(chosenLength), chosen);

  // As long as the runtime allows, so that a long VELMAR_HOME is reported
  // as it is used.
  char path[ZEP_PATH_LIMIT];
  // One byte is held back from the runtime, so the terminator written at path[pathEnd] after each
  // successful call stays inside the buffer.
  constexpr size_t pathEnd = sizeof path - 1;
  ub4 size = 0;
  ub2 out1 = 0;
  ub2 out2 = 0;
  ub4 rc = LdiTZGetPathAndSize(nullptr, LDI_TZ_SMALL, path, pathEnd, &size, &out1, &out2);
  if (rc < LDI_TZ_OK)
  {
    if (chosenLength > 0)
      tarvekReportFailure("Error: Time zone file %.*s is invalid\n", int(chosenLength),
                          chosen);
    else
      tarvekReportFailure("Error: Cannot get path of the small timezone file: %d\n",
                          int(rc));
    tarvekExplainTZFailure(LDI_TZ_SMALL, rc);
    slzprintf(vfs ? "Make sure to place the file in directory velcore/zoneinfo "
                    "directory in pellum\nclient location.\n"
                  : "Make sure to specify a fully qualified and valid Velmar "
                    "time zone file.\n");
    return -1;
  }
  path[pathEnd] = 0;
  printTimeZoneFile("Small", path, split, parts);

  rc = LdiTZGetPathAndSize(nullptr, LDI_TZ_LARGE, path, pathEnd, &size, &out1, &out2);
  if (rc < LDI_TZ_OK)
  {
    tarvekReportFailure("Error: Cannot get path of the large timezone file: %d\n",
                        int(rc));
    tarvekExplainTZFailure(LDI_TZ_LARGE, rc);
    return -1;
  }
  path[pathEnd] = 0;
  printTimeZoneFile("Large", path, split, parts);
  slzprintf("\n");
  return 0;
}

int tarvekReport(int, char **argv)
{
  // Needs an argv[1] of at least one character: "-v" gives the version report, any other second
  // character the time-zone report.
  const bool versionReport = argv[1][1] == 'v';
  sword rc = lfvinit(2);
  if (rc != 0)
  {
    tarvekReportFailure("Error: Could not initialize LFV: %d\n", int(rc));
    tarvekSay("the packed data library on the loader's path cannot be used: the "
              "runtime's data-library layer (LFV) gave initialisation code %d, "
              "explained in zep.h and zepcat(1); take the library off the "
              "loader's path, or pack it again",
              int(rc));
    return rc;
  }
  const char *banner = ZEPPGetLibClientVersionBanner();
  if (!banner)
  {
    std::printf("Version information cannot be obtained.\n");
    return -1;
  }
  slzprintf("%s", banner);
  if (const char *text = ZEPPGetLibClientVersionString(0))
    slzprintf("%s\n", text);

  char entry[256];
  for (const ub4 line : reportedHostLines)
  {
    // A count of 0 ends the loop, so the remaining host lines are skipped too.
    ub4 n = slgsds(line, entry, 254);
    if (n == 0)
      break;
    // The index is capped at 254: a count of 20 terminates at entry[20], a count of 300 at
    // entry[254], within the 256 bytes.
    entry[n < 254 ? n : 254] = 0;
    slzprintf("%s", entry);
  }

  slzprintf("\n\n");
  slzprintf("TIMEZONE INFORMATION\n");
  slzprintf("--------------------\n");
  // The flag is inverted: -v prints full paths, -t prints name.extension.
  int section = tarvekReportTimeZones(!versionReport);
  if (section != 0)
    return section;
  // Reached only when the time-zone section succeeded, so a failure there also leaves out the
  // licence text.
  if (versionReport && lfvIsVfsMode("rdbms", 1, 1) != 0)
    if (const char *licence = ZEPPGetLibClientLicenseText())
      slzprintf("%s\n", licence);
  return 0;
}
