// What the installed tool refuses to pack, how far its walk reaches, and that
// it ends on trees that would keep it busy for hours. These tests run under a
// CTest time limit: a run that hangs fails there instead of blocking the suite.
#include "e2e.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <sys/stat.h>

using e2e::quote;
using e2e::tarvek;

namespace
{
class Collecting : public testing::Test
{
protected:
  test::TempDir home;
  test::TempDir out;
  e2e::Env env() const { return {{"VELMAR_HOME", home.str()}, {"VEL_TZFILE", ""}}; }
  void SetUp() override
  {
    test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", test::content(30, 1));
    test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", test::content(40, 2));
    test::writeFile(home / "m/a.msb", test::content(13, 3));
  }
  test::Run create(const std::string &paths)
  {
    return tarvek(home.str(), "-c " + quote(paths), env());
  }
  test::Run store(const std::string &library, const std::string &paths)
  {
    return tarvek(home.str(), "-s " + quote(library) + " " + quote(paths), env());
  }
  test::Run list(const std::string &paths)
  {
    return tarvek(home.str(), "-d " + quote(paths), env());
  }
  // A library packed from m as it stands now.
  std::string packed() { return e2e::pack(home.str(), "m", out.str()); }

  // Both phases refuse paths with exactly the one line, status 1, before any
  // generated text and without touching the library.
  void expectRefused(const std::string &library, const std::string &paths,
                     const std::string &line)
  {
    auto c = create(paths);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, line);
    const std::string before = test::readFile(library);
    auto s = store(library, paths);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, line);
    EXPECT_TRUE(test::readFile(library) == before);
  }
};
} // namespace

TEST_F(Collecting, DataFilesThatAreNoRegularFilesAreRefusedButListed)
{
  const std::string library = packed();
  struct Case
  {
    const char *name;
    std::function<void(const std::string &)> make;
    const char *what;
    // clang-format off
  } cases[] = {
      {"m/p.msb", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "a FIFO"},
      {"m/z.msb", [](const std::string &p) { test::fs::create_symlink("/dev/zero", p); },
       "a character device"},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    c.make(home / c.name);
    expectRefused(library, "m",
                  std::string("Error: Data file ") + c.name + " is " + c.what +
                      "; only regular files can be packed\n");
    auto d = list("m");
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(d.out.find(std::string(" ") + c.name + "\n"), std::string::npos) << d.out;
    test::fs::remove(home / c.name);
  }
  EXPECT_EQ(store(library, "m").status, 0);
}

TEST_F(Collecting, NamesThatDifferOnlyInCaseAreRefusedButListed)
{
  const std::string library = packed();
  test::writeFile(home / "m/A.msb", "upper");
  expectRefused(
      library, "m",
      "Error: Data files m/A.msb and m/a.msb differ only in letter case; the packed "
      "look-up ignores case and could find only one of them\n");
  auto d = list("m");
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("The catalog has 2 entries."), std::string::npos) << d.out;

  // One file named twice is no collision: it is packed twice and found.
  test::fs::remove(home / "m/A.msb");
  test::TempDir twice;
  const std::string again = e2e::pack(home.str(), "m/a.msb m", twice.str());
  auto l = e2e::zepcat(again, "-l");
  EXPECT_EQ(l.out, "13\tm/a.msb\n13\tm/a.msb\n");
  EXPECT_TRUE(e2e::zepcat(again, "M/A.msb").out == test::content(13, 3));
  // The look-up answers both records with one of the copies, which is sound.
  auto k = e2e::zepcat(again, "-k");
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_EQ(k.out, "ok: 2 files, each found by name\n");
}

TEST_F(Collecting, LinksThatFanOutEndTheRunWithAnError)
{
  // Thirty levels, each holding two links to the next: walked link by link
  // that is 2^30 walks of the deepest directory.
  const std::string library = packed();
  std::string script =
      "cd " + quote(home.str()) + " && mkdir -p f/d30 && touch f/d30/x.msb";
  for (int level = 0; level < 30; ++level)
  {
    const std::string dir = "f/d" + std::to_string(level);
    const std::string next = "../d" + std::to_string(level + 1);
    script += " && mkdir -p " + dir + " && ln -s " + next + " " + dir + "/a && ln -s " +
              next + " " + dir + "/b";
  }
  ASSERT_EQ(test::run(script).status, 0);
  for (const char *mode : {"-d", "-c"})
  {
    auto r = tarvek(home.str(), std::string(mode) + " f/d0", env());
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_TRUE(r.out.starts_with("Error: Directory f/d0/")) << r.out;
    EXPECT_TRUE(
        r.out.ends_with(" is reached through links more than 64 times in one walk\n"))
        << r.out;
  }
  const std::string before = test::readFile(library);
  auto s = store(library, "m f/d0");
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(s.out.starts_with("Error: Directory f/d0/")) << s.out;
  EXPECT_TRUE(test::readFile(library) == before);
}

TEST_F(Collecting, FilesBelowPathsLongerThanTheKernelTakesArePacked)
{
  const std::string name(200, 'n');
  const std::string deep = test::makeDeepFile(home.str(), name, 25, "f.msb", "deep down");
  ASSERT_GT(deep.size(), 4096u);
  const std::string library = e2e::pack(home.str(), "m " + name, out.str());
  auto l = e2e::zepcat(library, "-l");
  EXPECT_EQ(l.out, "13\tm/a.msb\n9\t" + deep + "\n");
  auto r = e2e::zepcat(library, quote(deep));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deep down");

  // Past the 8192-byte path buffer: an error, never a file left out.
  const std::string other(200, 'o');
  const std::string deeper = test::makeDeepFile(home.str(), other, 45, "g.msb", "x");
  ASSERT_GT(deeper.size(), 8192u);
  for (const char *mode : {"-d", "-c"})
  {
    auto t = tarvek(home.str(), std::string(mode) + " " + other, env());
    EXPECT_EQ(t.status, 1) << mode;
    EXPECT_TRUE(t.out.starts_with("Error: Path " + other + "/")) << mode;
    EXPECT_TRUE(t.out.ends_with(" is too long\n")) << mode;
    EXPECT_EQ(t.out.find('\n'), t.out.size() - 1) << mode;
  }
}

TEST_F(Collecting, NamesWithControlCharactersAreRefusedAndListedEscaped)
{
  const std::string library = packed();
  const struct
  {
    std::string name;
    std::string shown;
  } cases[] = {{"m/new\nline.msb", "m/new\\x0aline.msb"},
               {"m/tab\there.msb", "m/tab\\x09here.msb"},
               {"m/del\x7f.msb", "m/del\\x7f.msb"}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.shown);
    test::writeFile(home / c.name, "x");
    expectRefused(library, "m",
                  "Error: Data file " + c.shown +
                      " has a control character in its name; "
                      "packed names are listed one a line and may hold none\n");
    test::fs::remove(home / c.name);
  }

  // A library that holds such a name all the same (a byte of its one name
  // changed in place) is listed one line per file.
  ASSERT_TRUE(e2e::patchPackedName(library, "m/a.msb", 2, '\n'));
  auto l = e2e::zepcat(library, "-l");
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, "13\tm/\\x0a.msb\n");
}

TEST_F(Collecting, LongVelmarHomeWorksUpToTheRuntimesPathLimit)
{
  // A home of about 8100 bytes, reached a piece at a time, with the
  // time-zone files and m/a.msb below it.
  const std::string piece(200, 'h');
  std::string script = "cd " + quote(home.str());
  for (int level = 0; level < 40; ++level)
    script += " && mkdir " + quote(piece) + " && cd -P " + quote(piece);
  script +=
      " && mkdir -p velcore/zoneinfo m && printf 12345 > velcore/zoneinfo/tzsmall.dat"
      " && printf 123 > velcore/zoneinfo/tzlarge.dat && printf 1 > m/a.msb"
      " && export VELMAR_HOME=\"$PWD\" && [ ${#VELMAR_HOME} -gt 8050 ] && " +
      quote(e2e::tarvekBin) + " -d 'm velcore/zoneinfo' && " + quote(e2e::tarvekBin) +
      " -c 'm velcore/zoneinfo' | grep -c '(veltext \\*)\"tz' && " +
      quote(e2e::tarvekBin) +
      " -v | grep -c \"timezone file = $VELMAR_HOME/velcore/zoneinfo/tz\"";
  auto r = test::run(script);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(":3          velcore/zoneinfo/tzlarge.dat\n"), std::string::npos)
      << r.out;
  // Both names in the generated text, both full paths in the report.
  EXPECT_TRUE(r.out.ends_with("\n2\n2\n")) << r.out;

  // Past the limit: the look-up's failure line first, then why.
  const std::string tooLong = "/" + std::string(8170, 'h');
  for (const char *mode : {"-d", "-c"})
  {
    auto t = tarvek(home.str(), std::string(mode) + " velcore/zoneinfo",
                    {{"VELMAR_HOME", tooLong}, {"VEL_TZFILE", ""}});
    EXPECT_EQ(t.status, 1) << mode;
    EXPECT_EQ(t.out,
              "Error: Cannot get path and size of the 1 timezone file\n"
              "Error: VELMAR_HOME is too long: the timezone file's path below it is "
              "not shorter than the runtime's limit of 8192 bytes\n")
        << mode;
  }
}

TEST_F(Collecting, DirectoryModeListsAFileOfFourGigabytesWithItsSize)
{
  test::writeFile(home / "m/big.msb", "");
  test::fs::resize_file(home / "m/big.msb", 0x100000001ull); // sparse
  auto d = list("m");
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("1         :4294967297 m/big.msb\n"), std::string::npos) << d.out;
}

TEST_F(Collecting, DataSetsWhoseBufferCannotBeLinkedAreRefused)
{
  // One sparse file: the buffer is its aligned size, its name (16 bytes
  // aligned), its record and the header. At the limit -c goes on; 8 bytes
  // more and both phases refuse before anything is written.
  const unsigned long long limit = 0x80000000ull - 0x10000;
  test::writeFile(home / "big/b.msb", "");
  test::fs::resize_file(home / "big/b.msb", limit - 64);
  auto c = tarvek(home.str(), "-c big | grep ARRSIZE | head -n 1", env());
  EXPECT_EQ(c.out, "#define zepei_ARRSIZE    " + std::to_string(limit / 4) +
                       "    /* totalBytes = " + std::to_string(limit) + " */\n");
  test::fs::resize_file(home / "big/b.msb", limit - 56);
  expectRefused(packed(), "big",
                "Error: The files need a buffer of " + std::to_string(limit + 8) +
                    " bytes; a data library links with a buffer of at most " +
                    std::to_string(limit) + " bytes\n");
}
