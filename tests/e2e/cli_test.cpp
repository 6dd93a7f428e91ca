// The installed tool from its command line: usage, preconditions and the
// directory mode on real trees.
#include "e2e.h"

#include <gtest/gtest.h>

using e2e::quote;
using e2e::tarvek;

TEST(InstalledTool, NoArgumentsPrintsUsageWithStatus255)
{
  auto r = test::run(quote(e2e::tarvekBin));
  EXPECT_EQ(r.status, 255);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("Usage: " + e2e::tarvekBin + " -c <space separated dir list>", 0),
            0u);
  EXPECT_NE(r.out.find("tarvek.exe -c \"network\\mesg\\*.msb"), std::string::npos);
}

// Each case must end with status 2 and an empty standard output. The condition is compared as
// literal text, so rewording a check in the tool means changing its entry here too.
TEST(InstalledTool, PreconditionFailuresStopBeforeAnything)
{
  test::TempDir t;
  // The shortest word that a check against 8192 bytes refuses. With the 8191-byte run at the end
  // it pins the path list's limit from both sides; for the other buffers it shows only that they
  // hold no more than 8192.
  const std::string longWord(8192, 'a');
  struct Case
  {
    std::string args;
    std::string condition;
    // clang-format off
  } cases[] = {
      {"-d", "argc >= 3"},
      {"-d " + longWord, "lstlen(argv[2]) < sizeof(pathList)"},
      {"-d x " + longWord, "lstlen(argv[3]) < TARVEK_MAX_FILENAME"},
      {"-c", "argc >= 3"},
      {"-c x .msb " + longWord, "lstlen(argv[4]) < sizeof(comp)"},
      {"-c x .msb 'bad-prefix'", "argv[4] is empty or a C identifier"},
      {"-c x .msb '1x'", "argv[4] is empty or a C identifier"},
      {"-s lib.so", "argc >= 4"},
      {"-s " + longWord + " x", "lstlen(argv[2]) < sizeof(objectFile)"},
      {"-s lib.so " + longWord, "lstlen(argv[3]) < sizeof(pathList)"},
      {"-s lib.so x " + longWord, "lstlen(argv[4]) < TARVEK_MAX_FILENAME"},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    auto r = tarvek(t.str(), c.args);
    EXPECT_EQ(r.status, 2) << c.condition;
    EXPECT_EQ(r.out, "") << c.condition;
    const std::string line = "tarvek: precondition failed: " + c.condition + "\n";
    if (c.condition == "argv[4] is empty or a C identifier")
    {
      // A second line says what a prefix may hold.
      EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
      // The leading newline makes sure that the hint starts a line of its own.
      EXPECT_NE(r.err.find("\ntarvek: the symbol prefix "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("may hold only ASCII letters, digits and _"),
                std::string::npos);
    }
    else
      EXPECT_EQ(r.err, line);
  }
  // 8191 bytes are accepted: the walk runs (and finds nothing there)
  auto r = tarvek(t.str(), "-d " + std::string(8191, 'a'));
  EXPECT_EQ(r.status, 0);
  // Searched for rather than compared whole, because a directory that cannot be opened prints its
  // error block before this line.
  EXPECT_NE(r.out.find("\nThe catalog has 0 entries.\n"), std::string::npos);
}

namespace
{
// GoogleTest builds a new fixture object for each test, so a test may delete or add files without
// disturbing the others. The sizes all differ, which ties every listed size to one file.
class DirectoryMode : public testing::Test
{
protected:
  test::TempDir home;
  e2e::Env env() const { return {{"VELMAR_HOME", home.str()}, {"VEL_TZFILE", ""}}; }
  void SetUp() override
  {
    test::writeFile(home / "rdbms/mesg/velus.msb", std::string(700, 'u'));
    test::writeFile(home / "rdbms/mesg/velfr.msb", std::string(12, 'f'));
    test::writeFile(home / "rdbms/mesg/readme.txt", "t");
    test::writeFile(home / "nls/data/lx1.nlb", std::string(2049, 'n'));
    test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", std::string(30, 's'));
    test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", std::string(40, 'l'));
    test::writeFile(home / "velcore/zoneinfo/other.dat", "o");
  }
};
} // namespace

TEST_F(DirectoryMode, ListsWhatThePhasesWouldPack)
{
  auto r = tarvek(home.str(),
                  "-d 'rdbms/mesg nls/data velcore/zoneinfo' '.msb .nlb .dat'", env());
  EXPECT_EQ(r.status, 0) << r.err;
  // velus.msb is written first but listed second: entries follow name order, not creation order.
  // The time-zone pair keeps its own order, small before large, and other.dat stays out although
  // .dat is among the extensions.
  EXPECT_EQ(r.out, "\nThe catalog has 5 entries.\n"
                   "0         :12         rdbms/mesg/velfr.msb\n"
                   "1         :700        rdbms/mesg/velus.msb\n"
                   "2         :2049       nls/data/lx1.nlb\n"
                   "3         :30         velcore/zoneinfo/tzsmall.dat\n"
                   "4         :40         velcore/zoneinfo/tzlarge.dat\n");
  EXPECT_EQ(r.err, "");
  // the same with an absolute home token, narrowed to one extension
  auto a = tarvek(home.str(), "-d " + quote(home.str()) + " .msb extra words", env());
  // Listed names keep the directory as it was given, so an absolute argument yields absolute
  // paths. The words after the extension list change nothing.
  EXPECT_EQ(a.out, "\nThe catalog has 2 entries.\n"
                   "0         :12         " +
                       home.str() +
                       "/rdbms/mesg/velfr.msb\n"
                       "1         :700        " +
                       home.str() + "/rdbms/mesg/velus.msb\n");
}

// A directory that cannot be opened is reported on standard output and skipped; unlike a missing
// time-zone file, it does not fail the run.
TEST_F(DirectoryMode, MissingDirectoryPrintsItsBlockAndStatusIsZero)
{
  auto r = tarvek(home.str(), "-d nowhere", env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "VEL-27300: opendir failed, ENOENT\n"
                   "VEL-27301: No such file or directory\n"
                   "VEL-27302: slfDirOpen\n"
                   "VEL-27303: nowhere\n"
                   "\nThe catalog has 0 entries.\n");
}

TEST_F(DirectoryMode, TimeZoneFailuresEndWithStatusOne)
{
  auto noHome = tarvek(home.str(), "-d velcore/zoneinfo", {{"VELMAR_HOME", ""}});
  EXPECT_EQ(noHome.status, 1);
  EXPECT_EQ(noHome.out, "Error: Cannot get path and size of the 1 timezone file\n");
  test::fs::remove(home / "velcore/zoneinfo/tzlarge.dat");
  auto missing = tarvek(home.str(), "-d velcore/zoneinfo", env());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Error: Cannot get path and size of the 2 timezone file\n");
}

TEST_F(DirectoryMode, TheFileAfterTheCatalogsCapacityEndsTheRun)
{
  test::fs::create_directories(home / "many");
  // Starting at 10000 gives every name five digits, f10000 to f14095. Empty files count towards
  // the capacity as well.
  for (int i = 0; i < 4096; ++i)
    test::writeFile(home / ("many/f" + std::to_string(10000 + i)), "");
  auto full = tarvek(home.str(), "-d many", env());
  EXPECT_EQ(full.status, 0);
  EXPECT_NE(full.out.find("\nThe catalog has 4096 entries.\n"), std::string::npos);
  // This is file 4097, and its name sorts after all the others. The exact comparison below shows
  // that no partial catalog is printed.
  test::writeFile(home / "many/g", "");
  auto over = tarvek(home.str(), "-d many", env());
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, "Error: Number of files exceeds the maximum of 4096\n");
}
