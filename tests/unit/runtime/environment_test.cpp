// Environment values, their lengths, and the host entries.
#include "zep_tool_api.h"
#include "support.h"
#include "unit/runtime/runtime_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(Environment, ValueLengthAndHostEntries)
{
  EnvVar v("TARVEK_TEST_VALUE", "abc");
  char buffer[255];
  sb4 status;
  // The third argument is the length of the name, 17 characters for both variables, and the result
  // is the length of the value.
  EXPECT_EQ(slzgetevar(&status, "TARVEK_TEST_VALUE", 17, buffer, 255, 0), 3);
  // Built from the returned length, so the check does not depend on a terminator behind the value.
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_LE(slzgetevar(&status, "TARVEK_TEST_UNSET", 17, buffer, 255, 0), 0);

  EnvVar home("VELMAR_HOME", "/somewhere");
  std::vector<std::string> entries;
  char entry[256];
  // The entry's length is also the loop condition: a length of 0 marks the end of the entries.
  for (ub4 i = 0; ub4 n = slgsds(i, entry, 254); ++i)
    entries.emplace_back(entry, n);
  // ASSERT, because the checks below index up to entry 4.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3], "velmar_home = /somewhere\n");
  // Only the start is compared, since the node name depends on the machine running the test.
  EXPECT_EQ(entries[4].rfind("node name = ", 0), 0u);
  for (const auto &e : entries)
    EXPECT_EQ(e.back(), '\n');
  // Each kind of line at its index: the report picks its lines by kind.
  const std::pair<ub4, const char *> kinds[] = {{ZEP_HOST_SYSTEM, "system name = "},
                                                {ZEP_HOST_RELEASE, "release = "},
                                                {ZEP_HOST_MACHINE, "machine = "},
                                                {ZEP_HOST_HOME, "velmar_home = "},
                                                {ZEP_HOST_NODE, "node name = "}};
  for (const auto &[kind, start] : kinds)
    EXPECT_EQ(entries[kind].rfind(start, 0), 0u) << start;
}
