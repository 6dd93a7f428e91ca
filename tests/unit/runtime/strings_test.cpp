// The runtime's string search and comparison.
#include "zep_tool_api.h"
#include "support.h"

#include <gtest/gtest.h>

TEST(Strings, SubstringSearchAndCompare)
{
  EXPECT_EQ(lstss("sql*.msb", 8, ".", 1), 4u);
  EXPECT_EQ(lstss("nodot", 5, ".", 1), 5u); // no match: the text's length
  EXPECT_EQ(lstss("ab", 2, "abc", 3), 2u);
  EXPECT_EQ(lstmclo("node name = x", "node name", 9), 0);
  EXPECT_NE(lstmclo("Node", "node", 4), 0); // exact bytes
}
