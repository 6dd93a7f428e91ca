// The Catalog, its filter, the path-list walker, the time-zone files and the
// checks a Catalog passes before it is packed.
#include "catalog/catalog.h"
#include "catalog/packable.h"
#include "catalog/tzfiles.h"
#include "catalog/walker.h"
#include "support.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// In a death test: what the run prints on standard error alone, where every
// failure's line goes (standard output, where it goes too, is dropped).
static void onlyStandardError()
{
  // EXPECT_EXIT runs its statement in a child process, so redirecting descriptor 1 there leaves
  // the test program's own output alone. Working on the descriptor catches whatever the child
  // writes to standard output, through stdio or not.
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
}

namespace
{
using Entries = std::vector<std::pair<std::string, ub4>>;

// Lets unique_ptr hand a Catalog back to tarvekFreeCatalog, the counterpart of tarvekAllocCatalog,
// rather than to delete.
struct CatalogDeleter
{
  void operator()(Catalog *c) const { tarvekFreeCatalog(c); }
};
using CatalogPtr = std::unique_ptr<Catalog, CatalogDeleter>;

CatalogPtr newCatalog()
{
  Catalog *c = tarvekAllocCatalog();
  // The tests read count as the number of entries stored, so it starts at 0 here whatever the
  // allocation leaves in it.
  c->count = 0;
  return CatalogPtr(c);
}

// A tree in a temporary directory that is the working directory and
// VELMAR_HOME while the test runs, so tokens are relative as in a build.
class Tree : public testing::Test
{
protected:
  test::TempDir home;
  // Taken when the fixture is constructed, before SetUp changes the working directory.
  test::fs::path oldDir = test::fs::current_path();
  // getenv gives null for an unset variable, which std::string cannot be built from. Unset and
  // empty both become "" here, and TearDown unsets the variable for both.
  std::string oldHome = std::getenv("VELMAR_HOME") ? std::getenv("VELMAR_HOME") : "";

  void SetUp() override
  {
    test::fs::current_path(home.path);
    setenv("VELMAR_HOME", home.path.c_str(), 1);
    // A value inherited from the caller's environment would replace the first time-zone file and
    // change the expected lists.
    unsetenv("VEL_TZFILE");
  }
  void TearDown() override
  {
    // Runs before home's destructor removes the tree. A process left in a removed directory would
    // make the next fixture's current_path() fail.
    test::fs::current_path(oldDir);
    if (oldHome.empty())
      unsetenv("VELMAR_HOME");
    else
      setenv("VELMAR_HOME", oldHome.c_str(), 1);
  }
  // Writes size bytes of 'x' at rel below home, making the parent directories. A file already
  // there is replaced, so a later call can change its size.
  void file(const std::string &rel, size_t size = 1)
  {
    test::writeFile(home / rel, std::string(size, 'x'));
  }
  void timeZoneFiles()
  {
    // The three sizes differ so that an entry shows which file it came from. unused.dat is
    // expected only when VEL_TZFILE names it.
    file("velcore/zoneinfo/tzsmall.dat", 11);
    file("velcore/zoneinfo/tzlarge.dat", 22);
    file("velcore/zoneinfo/unused.dat", 33);
  }
  // Walks the path list; the output printed on the way lands in printed.
  Entries walk(const std::string &list, const char *extensions = nullptr)
  {
    // The walker takes a writable buffer, so the list is copied. With its closing null it must fit
    // in TARVEK_MAX_FILENAME bytes, since strcpy does not check.
    char buffer[TARVEK_MAX_FILENAME];
    std::strcpy(buffer, list.c_str());
    auto catalog = newCatalog();
    // The capture spans the walk alone and must be ended before returning, because GoogleTest
    // allows one standard output capture at a time.
    testing::internal::CaptureStdout();
    tarvekWalkPathList(buffer, extensions, catalog.get());
    printed = testing::internal::GetCapturedStdout();
    Entries e;
    // Names and sizes are copied out in catalog order, because the Catalog is freed when this
    // method returns.
    for (ub4 i = 0; i < catalog->count; ++i)
      e.emplace_back(catalog->names[i], catalog->sizes[i]);
    return e;
  }
  // The same walk with the sizes dropped. Order and duplicates stay, and printed is replaced as
  // well.
  std::vector<std::string> names(const std::string &list,
                                 const char *extensions = nullptr)
  {
    std::vector<std::string> n;
    for (auto &[name, size] : walk(list, extensions))
      n.push_back(name);
    return n;
  }
  // Output of the latest walk only. A test that walks several times and then checks printed checks
  // just the last of them.
  std::string printed;
};

using Names = std::vector<std::string>;
} // namespace

TEST(CatalogListing, LineFormat)
{
  auto catalog = newCatalog();
  SlfDirEntry e{};
  testing::internal::CaptureStdout();
  tarvekListCatalog(catalog.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe catalog has 0 entries.\n");

  e.size = 700;
  tarvekFilterFile("d/a.msb", nullptr, &e, catalog.get());
  // 2147483648 does not fit a signed 32-bit number, and the listing is expected to show it as
  // -2147483648.
  e.size = 0x80000000u;
  tarvekFilterFile("d/huge.dat", nullptr, &e, catalog.get());
  e.size = 0;
  // The path is already entry 0. The filter appends it again as entry 2 with its own size instead
  // of merging the two.
  tarvekFilterFile("d/a.msb", nullptr, &e, catalog.get());
  testing::internal::CaptureStdout();
  tarvekListCatalog(catalog.get());
  // The index is padded to ten characters before the colon, the size to ten and then one space.
  // -2147483648 has eleven characters, so the name on that line starts one column further right.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe catalog has 3 entries.\n"
                                                    "0         :700        d/a.msb\n"
                                                    "1         :-2147483648 d/huge.dat\n"
                                                    "2         :0          d/a.msb\n");
}

TEST(CatalogFilter, PatternRules)
{
  // Null and empty patterns accept every path. Otherwise spaces separate endings, extra spaces
  // count for nothing, and one match is enough. With a star, the text before it must begin the
  // last path component and the text after it must end the path, so "sql/x.msb" fails on its
  // component "x.msb". The star may stand for nothing, as in "d/sql.msb", but a whole path shorter
  // than the pattern is refused: "sql.msb" has 7 characters, "sql*.msb" 8.
  struct Case
  {
    const char *path;
    const char *pattern;
    bool accepted;
    // clang-format off
  } cases[] = {
      {"d/a.msb", nullptr, true},
      {"d/a.msb", "", true},
      {"d/a.msb", ".msb", true},
      {"d/a.nlb", ".msb", false},
      {"d/a.nlb", ".msb .nlb .dat", true},
      {"d/a.dat", "  .msb   .dat ", true},
      {"d/a.txt", ".msb .nlb", false},
      {"d/A.MSB", ".msb", false},
      {"d/noext", ".msb", false},
      {"ab", ".msb", false},
      {"d/sqlus.msb", "sql*.msb", true},
      {"d/sql.msb", "sql*.msb", true},
      {"sql.msb", "sql*.msb", false}, // shorter than the pattern
      {"d/xsql.msb", "sql*.msb", false},
      {"d/sqlx.nlb", "sql*.msb", false},
      {"sql/x.msb", "sql*.msb", false},
      {"d/a.msb", "*.msb", true},
      {"d/a.nlb", "*", true},
  };
  // clang-format on
  for (const auto &c : cases)
    EXPECT_EQ(tarvekPatternAccepts(c.path, c.pattern), c.accepted)
        << c.path << " / " << (c.pattern ? c.pattern : "(none)");
}

TEST(CatalogFilter, CapacityIsCheckedBeforeAllocation)
{
  auto catalog = newCatalog();
  SlfDirEntry e{};
  // Fills the Catalog to its last slot, f0 to f4095, so the limit itself is shown to be accepted
  // before one more file is refused.
  for (ub4 i = 0; i < TARVEK_MAX_FILES; ++i)
  {
    e.size = i;
    const std::string name = std::string("f").append(std::to_string(i)); // see e2e.h
    tarvekFilterFile(name.c_str(), nullptr, &e, catalog.get());
  }
  EXPECT_EQ(catalog->count, TARVEK_MAX_FILES);
  EXPECT_EQ(std::string(catalog->names[4095]), "f4095");
  // The refused call runs in the child, so this process's Catalog stays as it was. The pattern is
  // anchored at both ends, so nothing but this line may reach standard error.
  EXPECT_EXIT(
      {
        onlyStandardError();
        tarvekFilterFile("one-too-many", nullptr, &e, catalog.get());
      },
      testing::ExitedWithCode(1),
      "^Error: Number of files exceeds the maximum of 4096\n$");
}

TEST_F(Tree, DepthFirstInReaderOrderTokensInOrder)
{
  // Each file has its own size, so the comparison also shows that a size stays with its path.
  file("d/a.msb", 3);
  file("d/s/b.msb", 4);
  file("d/z.msb", 5);
  file("e/x.msb", 6);
  EXPECT_EQ(walk("d/*"), (Entries{{"d/a.msb", 3}, {"d/s/b.msb", 4}, {"d/z.msb", 5}}));
  // Tokens are walked in the order given, e before d, and surrounding spaces add no empty token.
  EXPECT_EQ(names("  e   d  "), (Names{"e/x.msb", "d/a.msb", "d/s/b.msb", "d/z.msb"}));
  // d/a.msb is collected twice, once below d/ and once as a token of its own: the walker does not
  // remove duplicates. A token may also name a file directly.
  EXPECT_EQ(names("d/ e/x.msb d/a.msb"),
            (Names{"d/a.msb", "d/s/b.msb", "d/z.msb", "e/x.msb", "d/a.msb"}));
  EXPECT_EQ(names("   "), Names{});
  EXPECT_EQ(names(""), Names{});
  EXPECT_EQ(printed, "");
}

TEST_F(Tree, TabBelongsToTheToken)
{
  file("d/a.msb");
  // Only spaces separate tokens. The tab makes this one token, a directory that does not exist, so
  // nothing is collected and the error block names it whole.
  EXPECT_EQ(names("d\td"), Names{});
  EXPECT_NE(printed.find("VEL-27303: d\td\n"), std::string::npos);
}

TEST_F(Tree, ExtensionListNarrowsOrdinaryTokens)
{
  file("d/a.msb");
  file("d/b.nlb");
  file("d/c.txt");
  file("d/sub/d.msb");
  file("d/noext");
  // Without an extension list even a file with no extension is collected. The entries of a
  // directory come in name order with subdirectories in their place, so noext precedes sub.
  EXPECT_EQ(names("d"),
            (Names{"d/a.msb", "d/b.nlb", "d/c.txt", "d/noext", "d/sub/d.msb"}));
  EXPECT_EQ(names("d", ".msb"), (Names{"d/a.msb", "d/sub/d.msb"}));
  EXPECT_EQ(names("d", ".msb .nlb"), (Names{"d/a.msb", "d/b.nlb", "d/sub/d.msb"}));
}

TEST_F(Tree, WildcardComponentNarrowsBelowMatchedDirectories)
{
  file("p/sqlus.msb");
  file("p/other.msb");
  file("p/sqlde.nlb");
  // The directory's own name matches sql*.msb, so it is entered, but the files below it must match
  // too: sqlin.msb does, plain.msb does not.
  file("p/sqldir.msb/sqlin.msb");
  file("p/sqldir.msb/plain.msb");
  // the extension list does not widen a wildcard token
  EXPECT_EQ(names("p/sql*.msb", ".nlb"),
            (Names{"p/sqldir.msb/sqlin.msb", "p/sqlus.msb"}));
  EXPECT_EQ(names("p/*"), (Names{"p/other.msb", "p/sqlde.nlb", "p/sqldir.msb/plain.msb",
                                 "p/sqldir.msb/sqlin.msb", "p/sqlus.msb"}));
}

TEST_F(Tree, SkipListAppliesToWholeNamesOfFilesAndDirectories)
{
  const char *skippedNames[] = {".wuk_path", "pem",     "quarnel",
                                "vu",        "dabrint", "morvane"};
  // Near misses of the skipped names: other letter case, a leading dot, an added character. Names
  // that start with a dot are otherwise walked like the rest.
  const char *keptNames[] = {"PEM", ".pem", "...", ".x", "pems", "vu2"};
  for (const char *n : skippedNames)
  {
    // Every name is used once as a file and once as a directory, because the skip list covers
    // both. A skipped directory hides everything inside it.
    file(std::string("f/") + n);
    file(std::string("g/") + n + "/inside.msb");
  }
  for (const char *n : keptNames)
  {
    file(std::string("f/") + n);
    file(std::string("g/") + n + "/inside.msb");
  }
  EXPECT_EQ(names("f"), (Names{"f/...", "f/.pem", "f/.x", "f/PEM", "f/pems", "f/vu2"}));
  EXPECT_EQ(names("g"),
            (Names{"g/.../inside.msb", "g/.pem/inside.msb", "g/.x/inside.msb",
                   "g/PEM/inside.msb", "g/pems/inside.msb", "g/vu2/inside.msb"}));
}

TEST_F(Tree, TimeZoneDirectoryGivesTheTwoFilesInUse)
{
  timeZoneFiles();
  file("velcore/mesg/x.msb", 7);
  file("velcore/zoneinf/y.dat", 8);
  // Directories whose names only begin like the time-zone directory's.
  file("velcore/zoneinfo2/mine.msb", 9);
  file("velcoreXzoneinfo/z.msb", 5);
  // The small file comes first although tzlarge.dat sorts before tzsmall.dat: these two are added
  // in a fixed order, not in the order the directory is read.
  const Entries both = {{"velcore/zoneinfo/tzsmall.dat", 11},
                        {"velcore/zoneinfo/tzlarge.dat", 22}};
  // A trailing slash, a wildcard that unused.dat would match, and an extension list that fits
  // neither file all leave the result the same.
  for (const char *token :
       {"velcore/zoneinfo", "velcore/zoneinfo/", "velcore/zoneinfo/*.dat"})
    EXPECT_EQ(walk(token, ".msb"), both) << token;
  // The two time-zone files take their directory's place in the walk, after zoneinf and before
  // zoneinfo2.
  Entries expected = {{"velcore/mesg/x.msb", 7}, {"velcore/zoneinf/y.dat", 8}};
  expected.insert(expected.end(), both.begin(), both.end());
  expected.push_back({"velcore/zoneinfo2/mine.msb", 9});
  EXPECT_EQ(walk("velcore/*"), expected);
  EXPECT_EQ(walk("velcore/zoneinf"), (Entries{{"velcore/zoneinf/y.dat", 8}}));
  EXPECT_EQ(walk("velcore/zoneinfo2"), (Entries{{"velcore/zoneinfo2/mine.msb", 9}}));
  EXPECT_EQ(walk("velcoreXzoneinfo"), (Entries{{"velcoreXzoneinfo/z.msb", 5}}));
  EXPECT_EQ(walk("velcore/zoneinfo velcore/zoneinfo").size(), 4u);
}

TEST_F(Tree, TimeZoneFileFromVelTzfile)
{
  timeZoneFiles();
  setenv("VEL_TZFILE", "unused.dat", 1);
  // The variable replaces only the first of the two files. tzlarge.dat still follows, and
  // tzsmall.dat drops out.
  EXPECT_EQ(walk("velcore/zoneinfo"), (Entries{{"velcore/zoneinfo/unused.dat", 33},
                                               {"velcore/zoneinfo/tzlarge.dat", 22}}));
  unsetenv("VEL_TZFILE");
}

TEST_F(Tree, TimeZoneFailuresEndTheRun)
{
  auto catalog = newCatalog();
  // No time-zone file exists yet, so the first look-up fails. The path is left open in the pattern
  // because the temporary directory's name varies.
  EXPECT_EXIT(
      {
        onlyStandardError();
        tarvekAddTZFiles(catalog.get());
      },
      testing::ExitedWithCode(1),
      "^Error: Cannot get path and size of the 1 timezone file\ntarvek: .*/velcore/zoneinfo/tzsmall\\.dat not found.*\n$");
  // With the first file in place the same call gets as far as the second and names that one.
  file("velcore/zoneinfo/tzsmall.dat");
  EXPECT_EXIT(
      {
        onlyStandardError();
        tarvekAddTZFiles(catalog.get());
      },
      testing::ExitedWithCode(1),
      "^Error: Cannot get path and size of the 2 timezone file\ntarvek: .*/velcore/zoneinfo/tzlarge\\.dat not found.*\n$");
  timeZoneFiles();
  // A slash at the end of VELMAR_HOME must not show in the directory, which still comes out
  // relative to it.
  setenv("VELMAR_HOME", (home.str() + "/").c_str(), 1);
  char directory[255], name[255];
  ub4 size = 0;
  tarvekGetTZFile(1, directory, name, &size);
  EXPECT_STREQ(directory, "velcore/zoneinfo");
  EXPECT_STREQ(name, "tzsmall.dat");
}

TEST_F(Tree, MissingDirectoryPrintsItsBlockAndTheWalkGoesOn)
{
  file("d/a.msb");
  // The missing directory comes first, so finding d/a.msb shows that the walk went on to the next
  // token.
  EXPECT_EQ(names("nope d"), Names{"d/a.msb"});
  EXPECT_EQ(printed, "VEL-27300: opendir failed, ENOENT\n"
                     "VEL-27301: No such file or directory\n"
                     "VEL-27302: slfDirOpen\n"
                     "VEL-27303: nope\n");
}

TEST_F(Tree, LinksThatCannotBeReadAreLeftOut)
{
  file("d/a.msb");
  file("d/sub/b.msb");
  file("d/z.msb");
  test::fs::create_symlink("missing", home / "d/dangling.msb");
  // Link targets are relative to d/sub, so "up" leads back to d and "again" to d/sub itself.
  // Following either would go round in a circle; both are left out without a message.
  test::fs::create_directory_symlink("..", home / "d/sub/up");
  test::fs::create_directory_symlink("../sub", home / "d/sub/again");
  EXPECT_EQ(names("d"), (Names{"d/a.msb", "d/sub/b.msb", "d/z.msb"}));
  EXPECT_EQ(printed, "");
}

namespace
{
// A Catalog holding the paths, each with size 0, without the file system.
CatalogPtr catalogOf(const std::vector<std::string> &paths)
{
  auto catalog = newCatalog();
  SlfDirEntry e{};
  // The null pattern accepts every path, so the Catalog keeps their order and their duplicates.
  for (const auto &p : paths)
    tarvekFilterFile(p.c_str(), nullptr, &e, catalog.get());
  return catalog;
}

// A death-test pattern that matches exactly the text.
std::string exactly(const std::string &text)
{
  std::string pattern = "^";
  for (char c : text)
  {
    // Escapes what a regular expression would read as an operator. strchr also finds the string's
    // closing null, so text must not contain a null character.
    if (std::strchr(".[]{}()*+?^$|\\", c))
      pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}
} // namespace

TEST(CatalogChecks, NamesThatDifferOnlyInLetterCaseAreRefused)
{
  struct Case
  {
    std::vector<std::string> paths;
    std::string pair; // "first and second" as named, or "" when accepted
    // clang-format off
  } cases[] = {
      {{"m/A.msb", "m/a.msb"}, "m/A.msb and m/a.msb"},
      {{"m/a.msb", "x/b.msb", "M/A.MSB"}, "m/a.msb and M/A.MSB"},
      {{"m/a.msb", "m/a.msb", "m/A.msb"}, "m/a.msb and m/A.msb"},
      // the same path collected twice is stored twice
      {{"m/a.msb", "x/b.msb", "m/a.msb"}, ""},
      // only ASCII letters fold: '[' is not '{', and é is not É
      {{"d/a[", "d/A{"}, ""},
      {{"d/\xc3\xa9", "d/\xc3\x89"}, ""},
      {{"d/ab", "d/abc", "d/aB.c", "d/a"}, ""},
      {{}, ""},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    auto catalog = catalogOf(c.paths);
    if (c.pair.empty())
    {
      // Called in this process: a wrong refusal would exit and end the whole test program.
      tarvekCheckNameCollisions(catalog.get());
      continue;
    }
    EXPECT_EXIT(
        {
          onlyStandardError();
          tarvekCheckNameCollisions(catalog.get());
        },
        testing::ExitedWithCode(1),
        exactly(
            "Error: Data files " + c.pair +
            " differ only in letter case; the packed look-up ignores case and could "
            "find only one of them\ntarvek: 1 pair of names differ only in letter case; "
            "leave one name of each pair out with --exclude=PATTERN\n"))
        << c.pair;
  }
}

TEST_F(Tree, OnlyRegularFilesPassThePackingCheck)
{
  file("m/a.msb");
  // Opening a FIFO for reading normally waits for a writer, so packing one could hang.
  ASSERT_EQ(mkfifo((home / "m/p.msb").c_str(), 0600), 0);
  // The check goes by what a link leads to: this one is refused as a character device, while
  // link.msb passes as the regular file a.msb.
  test::fs::create_symlink("/dev/zero", home / "m/z.msb");
  test::fs::create_symlink("a.msb", home / "m/link.msb");
  struct Case
  {
    std::string paths;
    std::string error; // "" when the Catalog passes
    // clang-format off
  } cases[] = {
      {"m/a.msb m/link.msb", ""},
      {"m/a.msb m/p.msb", "Error: Data file m/p.msb is a FIFO; only regular files can be packed\n"},
      {"m/z.msb",
       "Error: Data file m/z.msb is a character device; only regular files can be packed\n"},
      // what cannot be read is left to the step that opens it
      {"m/a.msb m/removed.msb", ""},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    std::vector<std::string> paths;
    // Splits at single spaces. In "m/a.msb m/p.msb" the space is at 7, giving the piece from 0 to
    // 7 and a new start at 8. The last piece ends at the size, 15, and the start of 16 ends the
    // loop.
    for (size_t at = 0; at < c.paths.size();)
    {
      size_t end = c.paths.find(' ', at);
      end = end == std::string::npos ? c.paths.size() : end;
      paths.push_back(c.paths.substr(at, end - at));
      at = end + 1;
    }
    // Built without a walk, so that a path with no file behind it, m/removed.msb, can be in the
    // Catalog.
    auto catalog = catalogOf(paths);
    if (c.error.empty())
      tarvekCheckRegularFiles(catalog.get());
    else
      EXPECT_EXIT(
          {
            onlyStandardError();
            tarvekCheckRegularFiles(catalog.get());
          },
          testing::ExitedWithCode(1), exactly(c.error))
          << c.paths;
  }
  // the walk itself still collects them
  EXPECT_EQ(names("m"), (Names{"m/a.msb", "m/link.msb", "m/p.msb", "m/z.msb"}));
}

TEST_F(Tree, EveryLinkToASharedDirectoryIsWalked)
{
  file("d/shared/x.msb", 2);
  for (const char *link : {"d/a", "d/b", "d/c/deeper"})
  {
    test::fs::create_directories(test::fs::path(home / link).parent_path());
    // The target is absolute because the links lie at different depths; one relative target would
    // not suit them all.
    test::fs::create_directory_symlink(home / "d/shared", home / link);
  }
  EXPECT_EQ(names("d"),
            (Names{"d/a/x.msb", "d/b/x.msb", "d/c/deeper/x.msb", "d/shared/x.msb"}));
  // 63 links and the directory itself: 64 ways in, all walked
  for (int i = 3; i < 63; ++i)
    test::fs::create_directory_symlink(home / "d/shared",
                                       home / ("d/l" + std::to_string(i)));
  // Three links from above and sixty from the loop, i from 3 to 62, make 63; with d/shared itself
  // that is 64, exactly the limit.
  EXPECT_EQ(names("d").size(), 64u);
  EXPECT_EQ(names("d d").size(), 128u); // each token is a walk of its own
  // The sixty-fifth way in. "one-more" sorts before "shared", so the directory's own name is
  // walked last and is the path in the error.
  test::fs::create_directory_symlink(home / "d/shared", home / "d/one-more");
  EXPECT_EXIT(
      {
        onlyStandardError();
        char list[TARVEK_MAX_FILENAME] = "d";
        auto catalog = newCatalog();
        tarvekWalkPathList(list, nullptr, catalog.get());
      },
      testing::ExitedWithCode(1),
      "^Error: Directory d/shared is reached through links more than 64 times in one walk\n$");
}

TEST_F(Tree, LinksThatFanOutEndTheWalkWithAnError)
{
  // Thirty levels, each holding two links to the next: 2^30 ways to the
  // deepest directory.
  for (int level = 0; level <= 30; ++level)
    test::fs::create_directories(home / ("f/d" + std::to_string(level)));
  // Directory d0 gets links a and b to d1, d1 the same to d2, up to d29. No link leads back to an
  // earlier level, so a check for circles alone would not stop this walk.
  for (int level = 0; level < 30; ++level)
    for (const char *link : {"/a", "/b"})
      test::fs::create_directory_symlink("../d" + std::to_string(level + 1),
                                         home / ("f/d" + std::to_string(level) + link));
  file("f/d30/x.msb");
  // The limit counts arrivals at one directory, so the walk ends after few steps rather than 2^30.
  // The pattern leaves open which route of a and b links was the one too many.
  EXPECT_EXIT(
      {
        onlyStandardError();
        char list[TARVEK_MAX_FILENAME] = "f/d0";
        auto catalog = newCatalog();
        tarvekWalkPathList(list, nullptr, catalog.get());
      },
      testing::ExitedWithCode(1),
      "^Error: Directory f/d0(/[ab])+ is reached through links more than 64 times in one "
      "walk\n$");
}

TEST_F(Tree, PathsLongerThanTheKernelTakesWholeAreWalked)
{
  const std::string name(200, 'n');
  const std::string deep = test::makeDeepFile(home.str(), name, 25, "f.msb", "12345");
  // 25 levels of 200 characters and a slash give 5025, and "f.msb" makes 5030, beyond the 4096
  // bytes Linux takes in one path.
  ASSERT_GT(deep.size(), size_t(4096));
  EXPECT_EQ(walk(name), (Entries{{deep, 5}}));
  EXPECT_EQ(printed, "");

  // Past the 8192-byte token buffer the walk ends with an error.
  const std::string other(200, 'm');
  const std::string deeper = test::makeDeepFile(home.str(), other, 45, "g.msb", "1");
  // 45 levels of 201 characters and "g.msb" give 9050, beyond the 8192 of the buffer. The pattern
  // does not fix the depth at which the walk stops.
  ASSERT_GT(deeper.size(), TARVEK_MAX_FILENAME);
  EXPECT_EXIT(
      {
        onlyStandardError();
        char list[TARVEK_MAX_FILENAME];
        std::strcpy(list, other.c_str());
        auto catalog = newCatalog();
        tarvekWalkPathList(list, nullptr, catalog.get());
      },
      testing::ExitedWithCode(1), "^Error: Path m+(/m+)+ is too long\n$");
}
