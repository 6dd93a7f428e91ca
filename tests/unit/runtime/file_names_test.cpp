// Splitting a path into name, directory and extension.
#include "zep_tool_api.h"
#include "support.h"

#include <gtest/gtest.h>

// Splits a full path and a bare name with Slfpfn: the directory keeps its trailing slash, the
// extension loses its dot, and a name without a dot gives an empty extension.
TEST(FileNames, SplitIntoNameDirectoryAndExtension)
{
  char name[255], dir[255], ext[255], ver[255];
  Slfpfn(name, dir, ext, ver, "/h/velcore/zoneinfo/tzsmall.dat", 0, 0);
  EXPECT_STREQ(name, "tzsmall");
  EXPECT_STREQ(dir, "/h/velcore/zoneinfo/");
  EXPECT_STREQ(ext, "dat");
  Slfpfn(name, dir, ext, ver, "plain", 0, 0);
  EXPECT_STREQ(name, "plain");
  EXPECT_STREQ(ext, "");
}
