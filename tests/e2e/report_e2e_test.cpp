// The version and time-zone reports, in a VELMAR_HOME installation and with
// a packed data library found by the dynamic loader.
#include "e2e.h"

#include <gtest/gtest.h>
#include <string>

using e2e::quote;
using e2e::tarvek;

namespace
{
// The report's heading, with the blank line before it and the newline after its dashes. fromTitle
// cuts the output here, so the expected texts in the tests start at the "Operating in" line.
const std::string title = "\n\nTIMEZONE INFORMATION\n--------------------\n";

// GoogleTest builds a new fixture for each test, so a test may remove or add files under home
// without disturbing the others.
class Report : public testing::Test
{
protected:
  test::TempDir home;
  // VEL_TZFILE and LD_LIBRARY_PATH are given even when empty, so that values from the caller's
  // shell cannot pick another zone file or data library. The tests expect an empty VEL_TZFILE to
  // read as unset: the report then names tzsmall.dat.
  e2e::Env env(const std::string &tzfile = "") const
  {
    return {{"VELMAR_HOME", home.str()}, {"VEL_TZFILE", tzfile}, {"LD_LIBRARY_PATH", ""}};
  }
  void SetUp() override
  {
    test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", test::content(100, 1));
    test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", test::content(200, 2));
    // Not a default name: it is reported as the small file when VEL_TZFILE names it.
    test::writeFile(home / "velcore/zoneinfo/mine.dat", test::content(50, 3));
    test::writeFile(home / "rdbms/mesg/velus.msb", test::content(70, 4));
  }
  // The part of the report from the title on; the lines before it are the
  // banner, the version and the host entries, which are checked apart.
  static std::string fromTitle(const test::Run &r)
  {
    size_t at = r.out.find(title);
    EXPECT_NE(at, std::string::npos) << r.out;
    // A fatal ASSERT needs a void function, so a missing title returns the whole output instead,
    // and the caller's comparison fails with that text on show. Going on would add the title's
    // length to npos, which wraps round to a small offset.
    if (at == std::string::npos)
      return r.out;
    const std::string head = r.out.substr(0, at);
    // rfind with position 0 can match at the very start alone, so this tests a prefix.
    EXPECT_EQ(head.rfind("ZEP runtime library", 0), 0u) << head;
    EXPECT_EQ(head.find("velmar_home"), std::string::npos) << head;
    EXPECT_EQ(head.find("node name"), std::string::npos) << head;
    EXPECT_NE(head.find("system name = "), std::string::npos) << head;
    return r.out.substr(at + title.size());
  }
};
} // namespace

TEST_F(Report, VelmarHomeModeVersionAndTimeZone)
{
  const std::string zone = home.str() + "/velcore/zoneinfo/";
  auto v = tarvek(home.str(), "-v", env());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(fromTitle(v), "Operating in VELMAR_HOME environment.\n\n"
                          "Small timezone file = " +
                              zone +
                              "tzsmall.dat\n"
                              "Large timezone file = " +
                              zone + "tzlarge.dat\n\n");
  // Letters after the t and further words must change nothing. Unlike -v, which prints full paths,
  // -t prints bare file names.
  for (const char *word : {"-t", "-tx", "-t ignored words"})
  {
    auto t = tarvek(home.str(), word, env());
    EXPECT_EQ(t.status, 0) << word;
    EXPECT_EQ(fromTitle(t), "Operating in VELMAR_HOME environment.\n\n"
                            "Small timezone file = tzsmall.dat\n"
                            "Large timezone file = tzlarge.dat\n\n")
        << word;
  }
  // Compares the whole output, banner and host entries included, with that of plain -v.
  auto vx = tarvek(home.str(), "-vx more", env());
  EXPECT_EQ(vx.out, v.out);
}

TEST_F(Report, VelTzfileChoosesOrFailsTheSmallFile)
{
  auto chosen = tarvek(home.str(), "-t", env("mine.dat"));
  EXPECT_EQ(chosen.status, 0);
  EXPECT_EQ(
      fromTitle(chosen),
      "Operating in VELMAR_HOME environment.\n\n"
      "Time zone file mine.dat set in VEL_TZFILE environment variable will be used.\n"
      "Small timezone file = mine.dat\n"
      "Large timezone file = tzlarge.dat\n\n");
  // Neither name leads to a file the fixture made: taken from zoneinfo, ../mine.dat would be
  // velcore/mine.dat. The "will be used" line still comes before the error, and no file line
  // follows it.
  for (const char *bad : {"gone.dat", "../mine.dat"})
  {
    auto invalid = tarvek(home.str(), "-v", env(bad));
    EXPECT_EQ(invalid.status, 255) << bad;
    EXPECT_EQ(
        fromTitle(invalid),
        "Operating in VELMAR_HOME environment.\n\n"
        "Time zone file " +
            std::string(bad) +
            " set in VEL_TZFILE environment variable will be used.\n"
            "Error: Time zone file " +
            bad +
            " is invalid\n"
            "Make sure to specify a fully qualified and valid Velmar time zone file.\n")
        << bad;
  }
}

TEST_F(Report, MissingFilesAndHome)
{
  auto noHome = tarvek(home.str(), "-v", {{"VELMAR_HOME", ""}, {"VEL_TZFILE", ""}});
  EXPECT_EQ(noHome.status, 255);
  EXPECT_EQ(fromTitle(noHome),
            "Operating in VELMAR_HOME environment.\n\n"
            "Error: Cannot get path of the small timezone file: 1\n"
            "Make sure to specify a fully qualified and valid Velmar time zone file.\n");
  // Removed only after the run without a home, which stops at the small file. The next run gets
  // past the small file, prints its line and then fails on the large one, this time without the
  // "Make sure" advice.
  test::fs::remove(home / "velcore/zoneinfo/tzlarge.dat");
  auto noLarge = tarvek(home.str(), "-t", env());
  EXPECT_EQ(noLarge.status, 255);
  EXPECT_EQ(fromTitle(noLarge), "Operating in VELMAR_HOME environment.\n\n"
                                "Small timezone file = tzsmall.dat\n"
                                "Error: Cannot get path of the large timezone file: 3\n");
}

TEST_F(Report, PackedDataLibraryTurnsOnTheVirtualFileSystem)
{
  test::TempDir lib;
  // The returned path is dropped on purpose: tarvek has to find the library through
  // LD_LIBRARY_PATH.
  e2e::pack(home.str(), "rdbms/mesg velcore/zoneinfo", lib.str());
  // another directory, no home: everything comes from the data library
  e2e::Env vfs = {
      {"VELMAR_HOME", ""}, {"VEL_TZFILE", ""}, {"LD_LIBRARY_PATH", lib.str()}};
  auto v = tarvek(lib.str(), "-v", vfs);
  EXPECT_EQ(v.status, 0) << v.out;
  // Expected after -v in this mode only; the -t report below ends without it.
  const std::string licence =
      "This runtime is part of tarvek and is distributed with it under the terms of its "
      "licence.\n";
  EXPECT_EQ(fromTitle(v), "Operating in Pellum Client mode.\n\n"
                          "Small timezone file = velcore/zoneinfo/tzsmall.dat\n"
                          "Large timezone file = velcore/zoneinfo/tzlarge.dat\n\n" +
                              licence);
  auto t = tarvek(lib.str(), "-t", vfs);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(fromTitle(t), "Operating in Pellum Client mode.\n\n"
                          "Small timezone file = tzsmall.dat\n"
                          "Large timezone file = tzlarge.dat\n\n");
  vfs["VEL_TZFILE"] = "mine.dat"; // not packed
  auto missing = tarvek(lib.str(), "-t", vfs);
  EXPECT_EQ(missing.status, 255);
  // The advice differs from the VELMAR_HOME one, as it names a directory of the client instead of
  // a fully qualified file.
  EXPECT_NE(missing.out.find("Error: Time zone file mine.dat is invalid\n"
                             "Make sure to place the file in directory velcore/zoneinfo "
                             "directory in pellum\nclient location.\n"),
            std::string::npos);
}

TEST_F(Report, UnfilledDataLibraryFailsTheInitialisation)
{
  test::TempDir lib;
  // Create and compile without the -s step, which leaves the library unfilled.
  auto c = tarvek(home.str(), "-c 'rdbms/mesg' > " + quote(lib / "zepei.c"), env());
  ASSERT_EQ(c.status, 0);
  ASSERT_EQ(e2e::compile(lib / "zepei.c", lib / "libzepei.so").status, 0);
  // VELMAR_HOME names a good home here, yet the run must fail rather than fall back to it. The
  // error is the entire output, with no banner before it.
  auto r = tarvek(lib.str(), "-v",
                  {{"LD_LIBRARY_PATH", lib.str()}, {"VELMAR_HOME", home.str()}});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "Error: Could not initialize LFV: 4\n");
}

TEST_F(Report, TimeZoneNameNeedingEscapesSurvivesTheGeneratedSource)
{
  // A name chosen through VEL_TZFILE at create time lands in a C string
  // literal of the generated text; a quote, a backslash or a trigraph (which
  // a compiler in strict C mode replaces) must not change it.
  struct Case
  {
    std::string name;
    // The name as it must stand between the quotes in the generated C: tz"odd\name.dat gets a
    // backslash before the quote and another before its own backslash.
    std::string literal;
  } cases[] = {{"tz\"odd\\name.dat", "tz\\\"odd\\\\name.dat"},
               {"tri?"
                "?=.dat",
                "tri\\?\\?=.dat"}}; // "?" "?=" is a trigraph in C
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    test::writeFile(home / ("velcore/zoneinfo/" + c.name), test::content(64, 9));
    test::TempDir lib;
    // Create and store both run with this environment, so both phases choose the same small file.
    e2e::Env make = env(c.name);
    auto r = tarvek(home.str(),
                    "-c 'rdbms/mesg velcore/zoneinfo' > " + quote(lib / "zepei.c"), make);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(test::readFile(lib / "zepei.c").find("(veltext *)\"" + c.literal + "\","),
              std::string::npos);
    // With -std=c99 the compiler replaces trigraphs, so an unescaped second name would come out as
    // tri#.dat.
    auto b = e2e::compile(lib / "zepei.c", lib / "libzepei.so", "cc", "-O2 -std=c99");
    ASSERT_EQ(b.status, 0) << b.err;
    auto s = tarvek(home.str(),
                    "-s " + quote(lib / "libzepei.so") + " 'rdbms/mesg velcore/zoneinfo'",
                    make);
    ASSERT_EQ(s.status, 0) << s.out;
    // Neither VELMAR_HOME nor VEL_TZFILE is set to anything now, so the odd name can reach the
    // report only from the library.
    auto t =
        tarvek(lib.str(), "-t",
               {{"VELMAR_HOME", ""}, {"VEL_TZFILE", ""}, {"LD_LIBRARY_PATH", lib.str()}});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_EQ(fromTitle(t), "Operating in Pellum Client mode.\n\n"
                            "Small timezone file = " +
                                c.name +
                                "\n"
                                "Large timezone file = tzlarge.dat\n\n");
    // Puts zoneinfo back as SetUp left it before the next name is tried.
    test::fs::remove(home / ("velcore/zoneinfo/" + c.name));
  }
}
