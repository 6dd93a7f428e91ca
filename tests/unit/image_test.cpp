// The image layout, the generated text, the marker search and the copy that
// the store fills.
#include "catalog/walker.h"
#include "image/create.h"
#include "image/image_format.h"
#include "image/marker_search.h"
#include "image/replacement_copy.h"
#include "support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

// Each name counts one byte more than its characters. In the first example the names take 17
// bytes, rounded to 24, the data 8 + 16 = 24, the two records 32 and the fixed part 32, which
// makes 112.
TEST(ImageSize, SizeRuleOnTheWorkedExamples)
{
  // m/zz.msb (8 characters, 5 bytes) and m/a.msb (7 characters, 13 bytes)
  EXPECT_EQ(tarvekTotalBytes(2, 9 + 8, align8(5) + align8(13)), 112u);
  // The array size counts four-byte words: 112 / 4 = 28.
  EXPECT_EQ(tarvekArrSize(112), 28u);
  // d/a.msb of 10 bytes and d/bb.msb of 16 bytes
  EXPECT_EQ(tarvekTotalBytes(2, 8 + 9, align8(10) + align8(16)), 120u);
  EXPECT_EQ(tarvekArrSize(120), 30u);
  // With no files only the fixed 32 bytes remain, which is 8 words.
  EXPECT_EQ(tarvekTotalBytes(0, 0, 0), 32u);
  EXPECT_EQ(tarvekArrSize(32), 8u);
  EXPECT_EQ(align8(0), 0u);
  // Rounds up to the next multiple of 8; a value that is already a multiple, such as 56, stays as
  // it is.
  EXPECT_EQ(align8(49), 56u);
  EXPECT_EQ(align8(56), 56u);
}

TEST(ImageOrder, CaseInsensitiveWithByteOrderBreakingTies)
{
  EXPECT_LT(tarvekNameCompare("m/a.msb", "m/zz.msb"), 0);
  // By bytes 'B' (0x42) would come before 'a' (0x61); with case ignored, a comes before b.
  EXPECT_LT(tarvekNameCompare("a/a.msb", "a/B.msb"), 0); // byte order would differ
  EXPECT_LT(tarvekNameCompare("a/B.msb", "a/b.msb"), 0); // tie broken by bytes
  EXPECT_LT(tarvekNameCompare("a/b", "a/b.msb"), 0);     // a prefix first
  // Shows which way case is folded: 'z' (0x7A) is above '_' (0x5F), whereas an upper-case 'Z'
  // (0x5A) would be below it.
  EXPECT_GT(tarvekNameCompare("a/Z", "a/_"), 0);         // as the look-up: lower case
  EXPECT_EQ(tarvekNameCompare("x", "x"), 0);
}

TEST(CreateText, PrefixAndLiteralChecks)
{
  // The prefix becomes the start of C names such as zepei_NUMFILES, so it may hold only letters,
  // digits and underscores and may not start with a digit. An empty prefix is accepted.
  for (const char *ok : {"", "zepei", "_x1", "ABC_9"})
    EXPECT_TRUE(tarvekValidPrefix(ok)) << ok;
  for (const char *bad : {"1abc", "a-b", "a b", "x;int y", "é"})
    EXPECT_FALSE(tarvekValidPrefix(bad)) << bad;
  char out[64];
  // The literal is split because a C++ hex escape takes in every hex digit that follows, and would
  // swallow the 9.
  tarvekEscapeLiteral("tz\"x\\y\n\x01"
                      "9.dat",
                      out);
  // Control bytes come out as three octal digits. An octal escape ends after three, so the 9
  // behind \001 remains a character of its own.
  EXPECT_STREQ(out, "tz\\\"x\\\\y\\012\\0019.dat");
  tarvekEscapeLiteral("tri?"
                      "?=.dat",
                      out); // a trigraph in strict C
  EXPECT_STREQ(out, "tri\\?\\?=.dat");
  tarvekEscapeLiteral("tzsmall.dat", out);
  EXPECT_STREQ(out, "tzsmall.dat");
}

namespace
{
// Gives each test a fresh data home with two catalogued files and two time zone files, and makes
// it the current directory so that the path list "d" resolves there.
class Generated : public testing::Test
{
protected:
  test::TempDir home;
  // Read when the fixture is constructed, before SetUp changes the directory; TearDown goes back
  // to it before the home member is destroyed.
  test::fs::path oldDir = test::fs::current_path();
  void SetUp() override
  {
    // 10 bytes need padding to 16 and 16 need none, so both cases of the alignment are in the
    // image.
    test::writeFile(home / "d/a.msb", std::string(10, 'a'));
    test::writeFile(home / "d/bb.msb", std::string(16, 'b'));
    test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", "s");
    test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", "l");
    test::fs::current_path(home.path);
    setenv("VELMAR_HOME", home.path.c_str(), 1);
    // Keeps a value inherited from the caller's environment from influencing the time zone names
    // in the expected text.
    unsetenv("VEL_TZFILE");
  }
  void TearDown() override { test::fs::current_path(oldDir); }

  // Runs the walk and the generator under one capture, so a message from either becomes part of
  // the returned text and spoils the comparison. The path list is copied because the walk takes a
  // writable buffer.
  std::string generate(const char *pathList, const char *prefix)
  {
    char buffer[TARVEK_MAX_FILENAME];
    std::strcpy(buffer, pathList);
    Catalog *catalog = tarvekAllocCatalog();
    testing::internal::CaptureStdout();
    tarvekWalkPathList(buffer, nullptr, catalog);
    tarvekGenerate(catalog, prefix);
    std::string text = testing::internal::GetCapturedStdout();
    tarvekFreeCatalog(catalog);
    return text;
  }

  // The expected text is the one for the default prefix, with the prefix
  // put in; it holds @NOTICE@ and @VSNNUM@ where the build decides.
  void expectMatches(const std::string &text, const std::string &prefix)
  {
    std::string expected = test::readFile(TARVEK_TEST_DATA "/two_files_zepei.c");
    // Steps past each replacement. With the prefix "zepei" the new text contains the search word
    // itself, and searching from the same place again would never end.
    for (size_t at = 0; (at = expected.find("zepei", at)) != std::string::npos;
         at += prefix.size())
      expected.replace(at, 5, prefix);
    size_t firstLine = text.find('\n');
    // ASSERT returns from the function on failure, which is why this helper is void.
    ASSERT_NE(firstLine, std::string::npos);
    std::string notice = text.substr(0, firstLine);
    // The notice is checked by its form only: 3 characters to open the comment, 69 of text and 3
    // to close it, the last starting at 72.
    EXPECT_EQ(notice.size(), 75u);
    EXPECT_EQ(notice.rfind("/* ", 0), 0u);
    EXPECT_EQ(notice.substr(72), " */");
    // The notice is masked in the generated text, while the version number is put into the
    // expected one.
    std::string rest = "@NOTICE@" + text.substr(firstLine);
    expected.replace(expected.find("@VSNNUM@"), 8, std::to_string(int(vsnnum)));
    EXPECT_EQ(rest, expected);
  }
};
} // namespace

TEST_F(Generated, TwoFilesWithTheDefaultPrefix)
{
  std::string text = generate("d", "zepei");
  expectMatches(text, "zepei");
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  EXPECT_EQ(lines, 138u);
}

TEST_F(Generated, TwoFilesWithAPrefix) { expectMatches(generate("d", "abc"), "abc"); }

TEST_F(Generated, EmptyCatalogStillNamesTheTimeZoneFiles)
{
  std::string text = generate("", "zepei");
  EXPECT_NE(text.find("#define zepei_NUMFILES   0\n"), std::string::npos);
  EXPECT_NE(text.find("#define zepei_ARRSIZE    8    /* totalBytes = 32 */\n"),
            std::string::npos);
  // The entry for tzlarge.dat has no comma behind it, so it must be the last of its list.
  EXPECT_NE(
      text.find("    (veltext *)\"tzsmall.dat\",\n    (veltext *)\"tzlarge.dat\"\n"),
      std::string::npos);
}

TEST_F(Generated, SizeChangedSinceTheWalkIsReportedFirstAndTheNewSizeUsed)
{
  char buffer[TARVEK_MAX_FILENAME] = "d";
  Catalog *catalog = tarvekAllocCatalog();
  testing::internal::CaptureStdout();
  tarvekWalkPathList(buffer, nullptr, catalog);
  // Grows the file from 10 to 20 bytes after the walk, so the catalog and the disk disagree when
  // the generator reads it.
  test::writeFile(home / "d/a.msb", std::string(20, 'a'));
  tarvekGenerate(catalog, "zepei");
  std::string text = testing::internal::GetCapturedStdout();
  tarvekFreeCatalog(catalog);
  // Matched at the very start, with the notice following at once: the message comes before any
  // generated text. With 20 bytes rounded to 24 instead of 10 to 16, the total below is 128 and
  // not 120.
  EXPECT_EQ(text.rfind("Error: File d/a.msb, index number 0 has size = 10, but ftell "
                       "returns 20\n/* ",
                       0),
            0u);
  // names 24, data 24 + 16, records 32, fixed 32
  EXPECT_NE(text.find("/* totalBytes = 128 */"), std::string::npos);
}

namespace
{
std::string markerBytes()
{
  std::string m(16, '\0');
  std::memcpy(m.data(), TARVEK_PATTERN.data(), 16);
  return m;
}

// Lays out the four words in the machine's own byte order, as they would stand in a library built
// for it.
std::string header(ub4 version, ub4 store, ub4 files, ub4 words)
{
  ub4 w[4] = {version, store, files, words};
  return std::string(reinterpret_cast<const char *>(w), 16);
}
} // namespace

// The record table starts behind the 16 marker bytes and the 16 header bytes, so each expected
// offset is the marker's position plus 32.
TEST(MarkerSearch, FindsTheFirstMarkerWithAWholeHeader)
{
  const std::string M = markerBytes();
  const std::string H = header(0x01020304, 0, 5, 99);
  // Differs from H in every word, so a result taken from the second marker would show.
  const std::string H2 = header(0x0A0B0C0D, 7, 6, 100);
  auto pad = [](size_t n) { return std::string(n, 'x'); };
  // The paddings aim at the block edge at 2048: 2040 + 16 crosses it, 2032 + 16 ends on it, and
  // 2020 + 16 leaves 12 header bytes before it. The cases with a false start check that a partial
  // match does not lose the real marker, as with 3 + 1 bytes ahead of it giving 4 + 32.
  struct Case
  {
    const char *what;
    std::string bytes;
    long long recordTable; // -1: not found
    ub4 version;
    // clang-format off
  } cases[] = {
      {"at 0", M + H + pad(10), 32, 0x01020304},
      {"straddling the first block boundary", pad(2040) + M + H, 2040 + 32, 0x01020304},
      {"ending on the last byte of a block", pad(2032) + M + H + pad(5), 2032 + 32, 0x01020304},
      {"12 header bytes in the block", pad(2020) + M + H, 2020 + 32, 0x01020304},
      {"in a later block", pad(5000) + M + H, 5000 + 32, 0x01020304},
      {"3 bytes after the marker", pad(100) + M + "abc", -1, 0},
      {"cut at the end of the file", pad(2032) + M, -1, 0},
      {"dd dd then the rest", pad(3) + "\xdd" + M + H, 4 + 32, 0x01020304},
      {"7 marker bytes, another byte, the marker", M.substr(0, 7) + "y" + M + H, 8 + 32,
       0x01020304},
      {"two markers", pad(1) + M + H + pad(3000) + M + H2, 1 + 32, 0x01020304},
      {"an empty file", "", -1, 0},
      {"a filled buffer", M + header(0x01020304, 0x01020304, 5, 99), 32, 0x01020304},
      {"no marker at all", pad(4096) + M.substr(0, 15), -1, 0},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    test::TempDir t;
    const std::string lib = t / "lib.so";
    test::writeFile(lib, c.bytes);
    MarkerResult r;
    testing::internal::CaptureStdout();
    tarvekFindMarker(lib.c_str(), &r);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.recordTable < 0)
    {
      EXPECT_EQ(out, "Error: marker not found in " + lib + "\n") << c.what;
      // A failed search hands back no open file, so there is nothing to close on this path.
      EXPECT_EQ(r.file, nullptr) << c.what;
      EXPECT_EQ(r.version, 0u) << c.what;
      EXPECT_EQ(r.numFiles, 0u) << c.what;
      EXPECT_EQ(r.arrSize, 0u) << c.what;
      continue;
    }
    EXPECT_EQ(out, "") << c.what;
    ASSERT_NE(r.file, nullptr) << c.what;
    EXPECT_EQ(r.recordTable, c.recordTable) << c.what;
    EXPECT_EQ(r.version, c.version) << c.what;
    EXPECT_EQ(r.numFiles, 5u) << c.what;
    EXPECT_EQ(r.arrSize, 99u) << c.what;
    OsErrorContext ctx{};
    // On success the file is left open and closing it falls to the caller. It is closed before the
    // bytes are compared, so a buffered write would have reached the disk.
    SlfFclose(r.file, &ctx, 0);
    EXPECT_EQ(test::readFile(lib), c.bytes) << c.what; // read only
  }
}

TEST(MarkerSearch, LibraryThatCannotBeOpenedForWritingEndsTheRun)
{
  test::TempDir t;
  const std::string missing = t / "missing.so";
  // The call ends the process, so it runs in a child. EXPECT_EXIT matches only standard error,
  // hence the dup2 that sends standard output there.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        MarkerResult r;
        tarvekFindMarker(missing.c_str(), &r);
      },
      testing::ExitedWithCode(1),
      "^Error: can't write to .*missing.so\nVEL-27300: open failed, ENOENT\n");
}

TEST(ReplacementCopy, AbandonedUnlessCommitted)
{
  for (bool commit : {false, true})
  {
    test::TempDir t;
    const std::string lib = t / "lib.so";
    test::writeFile(lib, "old bytes");
    std::string copyPath;
    {
      // The inner scope ends the object's life before the checks below, so its destructor has run
      // by then.
      ReplacementCopy copy;
      OsErrorContext ctx{};
      ASSERT_EQ(copy.begin(lib.c_str(), 0, 0, &ctx), 0) << ctx.errorText;
      // Kept as a string of its own because the object is gone when the path is checked.
      copyPath = copy.path();
      ASSERT_TRUE(test::fs::exists(copyPath));
      test::writeFile(copyPath, "new bytes");
      if (commit)
      {
        ASSERT_EQ(copy.commit(&ctx), 0) << ctx.errorText;
      }
    }
    // The copy's path is gone either way; what commit decides is whether the library has the new
    // bytes or still the old ones.
    EXPECT_FALSE(test::fs::exists(copyPath)) << commit;
    EXPECT_EQ(test::readFile(lib), commit ? "new bytes" : "old bytes");
  }
}
