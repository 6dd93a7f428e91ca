// The directory reader: listing order, wildcard components, the flags and
// sizes of each entry, and the error record of what cannot be read.
#include "zep_tool_api.h"
#include "support.h"
#include "unit/runtime/runtime_support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TEST(DirectoryReader, ListsSortedByNameInByteOrder)
{
  test::TempDir t;
  // Each file is as long as its name, so a size can be tied to its entry: "C.msb" at index 3 has 5
  // bytes.
  for (const char *n : {"b.msb", "a.msb", "C.msb", ".hidden", "a.nlb"})
    test::writeFile(t / n, std::string(std::strlen(n), 'x'));
  test::fs::create_directory(t.path / "sub");
  auto l = listAll(t.str());
  // Upper case sorts before lower case. Directories carry a slash that takes no part in the order:
  // compared with it, "../" would come before "./", as '.' is below '/'.
  EXPECT_EQ(l.names, (std::vector<std::string>{"./", "../", ".hidden", "C.msb", "a.msb",
                                               "a.nlb", "b.msb", "sub/"}));
  EXPECT_EQ(l.sizes[3], 5u);
}

TEST(DirectoryReader, WildcardComponentMatchesNamesOfTheParent)
{
  test::TempDir t;
  for (const char *n : {"sqlus.msb", "sql.msb", "xsql.msb", "sqlus.nlb", ".sql.msb"})
    test::writeFile(t / n, "x");
  struct Case
  {
    const char *pattern;
    std::vector<std::string> names;
    // clang-format off
  } cases[] = {
      {"sql*.msb", {"sql.msb", "sqlus.msb"}},
      {"*.msb", {".sql.msb", "sql.msb", "sqlus.msb", "xsql.msb"}},
      {"sql??.*", {"sqlus.msb", "sqlus.nlb"}},
      {"*q*", {".sql.msb", "sql.msb", "sqlus.msb", "sqlus.nlb", "xsql.msb"}},
      {"nothing*", {}},
  };
  // clang-format on
  for (const auto &c : cases)
    EXPECT_EQ(listAll(t / c.pattern).names, c.names) << c.pattern;
}

TEST(DirectoryReader, RegularFileYieldsItself)
{
  test::TempDir t;
  test::writeFile(t / "one.msb", "12345");
  // A path to a file is read like a directory with one entry, listed under its bare name without
  // the path.
  auto l = listAll(t / "one.msb");
  EXPECT_EQ(l.names, std::vector<std::string>{"one.msb"});
  EXPECT_EQ(l.sizes, std::vector<ub4>{5});
}

// The walk trusts this flag instead of asking again: only what is a regular
// file once links are followed may carry it.
TEST(DirectoryReader, FlagsARegularFileOnlyWhenItIsOne)
{
  test::TempDir t;
  test::writeFile(t / "d/file.msb", "abc");
  test::fs::create_symlink(t / "d/file.msb", t / "d/link.msb");
  // This link leads to a device, so following it must not earn the flag, whereas link.msb leads to
  // a regular file and does.
  test::fs::create_symlink("/dev/null", t / "d/device.msb");
  // Opening a fifo for reading normally waits for a writer, so a reader that opened its entries
  // could hang here.
  ASSERT_EQ(mkfifo((t / "d/fifo.msb").c_str(), 0600), 0);
  test::fs::create_directory(t.path / "d" / "sub");
  auto l = listAll(t / "d");
  ASSERT_EQ(l.names, (std::vector<std::string>{"./", "../", "device.msb", "fifo.msb",
                                               "file.msb", "link.msb", "sub/"}));
  EXPECT_EQ(l.regular,
            (std::vector<bool>{false, false, false, false, true, true, false}));
  // The same rule holds when the path names the entry itself instead of its directory.
  EXPECT_EQ(listAll(t / "d/link.msb").regular, std::vector<bool>{true});
  EXPECT_EQ(listAll(t / "d/fifo.msb").regular, std::vector<bool>{false});
}

TEST(DirectoryReader, DanglingLinkAndLoopGiveStatFailedAndReadingGoesOn)
{
  test::TempDir t;
  test::writeFile(t / "d/a.msb", "a");
  // Sorts behind both bad links, so its presence in the list shows that reading continued after
  // them.
  test::writeFile(t / "d/z.msb", "z");
  test::fs::create_symlink(t / "d/missing", t / "d/dangling");
  test::fs::create_directory_symlink(t.path / "d", t / "d/loop");
  auto l = listAll(t / "d");
  // The exclamation mark denotes a failed entry and is not part of the sorted name, or these two
  // would come first. The link back to the directory being read counts as failed, not as a
  // subdirectory.
  EXPECT_EQ(l.names, (std::vector<std::string>{"./", "../", "a.msb", "!dangling", "!loop",
                                               "z.msb"}));
}

TEST(DirectoryReader, MissingDirectoryFillsTheRecord)
{
  test::TempDir t;
  // Starts zeroed, so the nonzero code and the texts checked below must come from the failed open.
  OsErrorContext ctx{};
  std::string missing = t / "nope";
  EXPECT_EQ(slfDirOpen(missing.c_str(), &ctx), nullptr);
  EXPECT_NE(ctx.errorCode, 0);
  EXPECT_EQ(ctx.osError, ub4(ENOENT));
  EXPECT_EQ(std::string(ctx.extraText), missing);
  EXPECT_STRNE(ctx.errorText, "");
}
