// The time-zone file look-up and its result codes.
#include "zep_tool_api.h"
#include "support.h"
#include "unit/runtime/runtime_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

// Puts three files of different sizes under velcore/zoneinfo, sets the two environment variables
// anew for each row, and checks the result code of the look-up. Path and size are compared only
// when it succeeds.
TEST(TimeZoneLookup, ResultCodes)
{
  test::TempDir t;
  test::writeFile(t / "velcore/zoneinfo/tzsmall.dat", "small");
  test::writeFile(t / "velcore/zoneinfo/tzlarge.dat", "largefile");
  test::writeFile(t / "velcore/zoneinfo/other.dat", "other!");
  // With the 29 bytes of "/velcore/zoneinfo/tzsmall.dat" this passes 254 before the temporary
  // directory is even counted. The directory does not exist either, yet the answer must be too
  // long, not missing.
  const std::string longHome = t.str() + "/" + std::string(240, 'h');
  // VEL_TZFILE replaces the small file's name only: with "other.dat" set, the large kind still
  // finds tzlarge.dat. A value with a slash is refused as a name, even where it would stay below
  // the home.
  struct Case
  {
    const char *home;
    const char *tzfile;
    ub4 kind;
    ub4 rc;
    std::string path;
    ub4 size;
    // clang-format off
  } cases[] = {
      {nullptr, nullptr, LDI_TZ_SMALL, LDI_TZ_NO_HOME, "", 0},
      {"", nullptr, LDI_TZ_SMALL, LDI_TZ_NO_HOME, "", 0},
      {t.path.c_str(), nullptr, LDI_TZ_SMALL, LDI_TZ_OK, t / "velcore/zoneinfo/tzsmall.dat", 5},
      {t.path.c_str(), nullptr, LDI_TZ_LARGE, LDI_TZ_OK, t / "velcore/zoneinfo/tzlarge.dat", 9},
      {t.path.c_str(), "other.dat", LDI_TZ_SMALL, LDI_TZ_OK, t / "velcore/zoneinfo/other.dat", 6},
      {t.path.c_str(), "other.dat", LDI_TZ_LARGE, LDI_TZ_OK, t / "velcore/zoneinfo/tzlarge.dat", 9},
      {t.path.c_str(), "../other.dat", LDI_TZ_SMALL, LDI_TZ_INVALID_NAME, "", 0},
      {t.path.c_str(), "x/other.dat", LDI_TZ_SMALL, LDI_TZ_INVALID_NAME, "", 0},
      {t.path.c_str(), "gone.dat", LDI_TZ_SMALL, LDI_TZ_MISSING, "", 0},
      {"/nonexistent-home", nullptr, LDI_TZ_LARGE, LDI_TZ_MISSING, "", 0},
      {longHome.c_str(), nullptr, LDI_TZ_SMALL, LDI_TZ_TOO_LONG, "", 0},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    // A null value unsets the variable. Both are restored at the end of each pass, so no row sees
    // another's settings.
    EnvVar home("VELMAR_HOME", c.home);
    EnvVar tz("VEL_TZFILE", c.tzfile);
    char path[255] = "untouched";
    ub4 size = 0;
    ub2 a = 1, b = 1;
    ub4 rc = LdiTZGetPathAndSize(nullptr, c.kind, path, 254, &size, &a, &b);
    EXPECT_EQ(rc, c.rc) << (c.home ? c.home : "(unset)") << " " << c.kind;
    if (rc == LDI_TZ_OK)
    {
      EXPECT_EQ(std::string(path), c.path);
      EXPECT_EQ(size, c.size);
    }
  }
}
