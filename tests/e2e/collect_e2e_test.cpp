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
  } cases[] = {
      {"m/p.msb", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "a FIFO"},
      {"m/z.msb", [](const std::string &p) { test::fs::create_symlink("/dev/zero", p); },
       "a character device"},
  };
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
  expectRefused(library, "m",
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
  std::string script = "cd " + quote(home.str()) + " && mkdir -p f/d30 && touch f/d30/x.msb";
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
    EXPECT_TRUE(r.out.ends_with(" is reached through links more than 64 times in one walk\n"))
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
