// What a user is told when something is wrong: each mistake a new user
// makes, with the line on standard error that names its cause, the status,
// and the described text that standard output keeps. Then terminfo, whose
// names differ only in letter case in many pairs, packed with --exclude.
#include "e2e.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

using e2e::Env;
using e2e::tarvek;
using test::quote;

namespace
{

class Messages : public e2e::HomeTest
{
protected:
  void SetUp() override
  {
    HomeTest::SetUp();
    test::writeFile(home / "m/a.msb", test::content(100, 3));
    test::writeFile(home / "m/b.msb", test::content(200, 4));
  }
};

TEST_F(Messages, EachMistakeIsNamedOnStandardError)
{
  test::TempDir bare; // a home without time-zone files
  const std::string lib = e2e::pack(home.str(), "m velcore/zoneinfo", out.str());
  const std::string runtime = e2e::stage + "/lib/libzep.so";
  test::writeFile(out / "text.so", "no library at all\n");
  // A library that is no data library, where the loader looks for one.
  test::fs::create_directories(out / "path");
  test::fs::copy_file(runtime, out / "path/libzepei.so");
  struct Case
  {
    const char *what;
    std::string command; // run in the home
    Env env;
    int status;
    std::string stdoutHas; // the described text, unchanged
    std::string stderrHas; // our line naming the cause
    // clang-format off
  } cases[] = {
      {"VELMAR_HOME unset", "-c m .msb", {{"VELMAR_HOME", ""}}, 1,
       "Error: Cannot get path and size of the 1 timezone file\n",
       "tarvek: VELMAR_HOME is not set"},
      {"a home without time-zone files", "-c m .msb", {{"VELMAR_HOME", bare.str()}}, 1,
       "Error: Cannot get path and size of the 1 timezone file\n",
       "tarvek: " + bare.str() + "/velcore/zoneinfo/tzsmall.dat not found"},
      {"-t with VELMAR_HOME unset", "-t", {{"VELMAR_HOME", ""}}, 255,
       "Error: Cannot get path of the small timezone file: 1\n",
       "tarvek: VELMAR_HOME is not set"},
      {"a library that does not exist", "-s " + quote(out / "none.so") + " m .msb", {}, 1,
       "Error: can't write to " + out / "none.so" + "\n",
       "tarvek: " + out / "none.so" + " does not exist"},
      {"the runtime, no data library", "-s " + quote(runtime) + " m .msb", {}, 1,
       "Error: version mismatch actual=", "is not a tarvek data library"},
      {"a text file", "-s " + quote(out / "text.so") + " m .msb", {}, 1,
       "Error: marker not found in " + out / "text.so" + "\n", "is not a tarvek data library"},
      {"an invalid prefix", "-c m .msb my-app", {}, 2, "",
       "tarvek: the symbol prefix \"my-app\" may hold only ASCII letters, digits and _"},
      {"extensions with commas", "-c m .msb,.nlb > /dev/null", {}, 0, "",
       "holds a comma, and extensions are separated by blanks"},
      {"a token that yields nothing", "-d \"m nothing/here\" .msb", {}, 0,
       "VEL-27303: nothing/here\n", "tarvek: nothing/here cannot be read"},
      {"no data file", "-d m .nlb", {}, 0, "The catalog has 0 entries.",
       "tarvek: no data file is collected"},
      {"an option where the extensions go", "-d m --exclude=x", {}, 1,
       "Error: --exclude=x stands where the extension list goes",
       "Error: --exclude=x stands where the extension list goes"},
      {"a build step that packs nothing",
       "-c m .nlb zepei --source=s.c --unfilled=u.so --depfile=d --stamp=st", {}, 1,
       "Error: The dir list \"m\" gives no data file", "ALLOW_EMPTY"},
      {"a data library that cannot be used", "-v", {{"LD_LIBRARY_PATH", out / "path"}}, 7,
       "Error: Could not initialize LFV: 7\n", "data-library layer (LFV)"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
#ifdef TARVEK_SANITIZED
    // That case loads the runtime itself as the data library: a sanitized
    // runtime's memory has poisoned gaps between its globals, which the
    // marker search reads through. The plain build runs it.
    if (c.what == std::string("a data library that cannot be used"))
      continue;
#endif
    Env vars = env();
    for (const auto &[k, v] : c.env)
      vars[k] = v;
    auto r = tarvek(home.str(), c.command, vars);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.what << "\n" << r.err;
    // Every Error: line of standard output is on standard error too.
    for (size_t at = r.out.find("Error: "); at != std::string::npos;
         at = r.out.find("Error: ", at + 1))
    {
      const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      EXPECT_NE(r.err.find(line), std::string::npos) << c.what << ": " << line;
    }
  }
  // zepcat and the runtime's readers call it what it is, not "damaged".
  auto k = e2e::zepcat(runtime, "-k");
  EXPECT_EQ(k.status, 1);
  EXPECT_NE(k.err.find("not a tarvek data library"), std::string::npos) << k.err;
  EXPECT_EQ(k.err.find("damaged"), std::string::npos) << k.err;
  EXPECT_EQ(e2e::zepcat(lib, "-k").status, 0);
}

TEST_F(Messages, TheStoreNamesTheBufferInBytesAndWhatToDo)
{
  const std::string lib = e2e::pack(home.str(), "m", out.str());
  test::writeFile(home / "m/b.msb", test::content(4096, 4)); // past the slack
  for (const char *mode : {"", " --build"})
  {
    auto r = tarvek(home.str(), "-s " + quote(lib) + " m \"\"" + mode, env());
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.out.rfind("Error: Insufficient space to store data: reserved: ", 0), 0u)
        << r.out;
    EXPECT_NE(r.err.find("tarvek: the library's buffer holds "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(*mode ? "build again" : "run tarvek -c again"),
              std::string::npos)
        << mode << "\n"
        << r.err;
  }
}

TEST_F(Messages, EveryCasePairAndEveryLeftOutEntryIsNamed)
{
  test::writeFile(home / "m/A.msb", "x");
  test::writeFile(home / "m/B.msb", "y");
  test::fs::create_symlink("nowhere.msb", home / "m/dangling.msb");
  auto r = tarvek(home.str(), "-c m .msb", env());
  EXPECT_EQ(r.status, 1);
  for (const char *pair : {"m/A.msb and m/a.msb", "m/B.msb and m/b.msb"})
  {
    EXPECT_NE(r.out.find(pair), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(pair), std::string::npos) << r.err;
  }
  EXPECT_NE(r.err.find("tarvek: 2 pairs of names differ only in letter case"),
            std::string::npos);
  EXPECT_NE(r.err.find("tarvek: m/dangling.msb is left out"), std::string::npos) << r.err;
  // Leaving one of each pair out packs the rest.
  auto d = tarvek(home.str(), "-d m .msb '--exclude=m/?.msb'", env());
  EXPECT_NE(d.out.find("The catalog has 0 entries."), std::string::npos) << d.out;
  auto c =
      tarvek(home.str(),
             "-c m .msb zepei --exclude=m/A.msb '--exclude=*/B.*' > /dev/null", env());
  EXPECT_EQ(c.status, 0) << c.err;
}

TEST_F(Messages, CompareWalksWithItsHomeWhateverTheEnvironmentSays)
{
  const std::string lib = e2e::pack(home.str(), "m velcore/zoneinfo", out.str());
  test::TempDir elsewhere; // no time-zone files there
  for (const std::string &velmarHome :
       {std::string(), elsewhere.str(), std::string("rel")})
  {
    const std::string set = velmarHome.empty()
                                ? "env -u VELMAR_HOME "
                                : "env VELMAR_HOME=" + quote(velmarHome) + " ";
    // HOME given relative to the current directory, too.
    for (const std::string &from : {home.str(), std::string(".")})
    {
      auto r = test::run("cd " + quote(home.str()) + " && " + set +
                         quote(e2e::zepcatBin) + " -L " + quote(lib) + " --compare " +
                         quote(from) + " 'm velcore/zoneinfo'");
      EXPECT_EQ(r.status, 0) << velmarHome << " " << from << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // A file left out of the pack is left out of the comparison by the same
  // pattern; without it, the tree has one more.
  e2e::pack(home.str(), "m", out.str());
  test::writeFile(home / "m/new.msb", "n");
  auto plus = test::run(quote(e2e::zepcatBin) + " -L " + quote(out / "libzepei.so") +
                        " --compare " + quote(home.str()) + " m");
  EXPECT_EQ(plus.status, 1);
  EXPECT_EQ(plus.out, "+ m/new.msb\n");
  auto excluded = test::run(quote(e2e::zepcatBin) + " -L " + quote(out / "libzepei.so") +
                            " --compare " + quote(home.str()) + " m '--exclude=*/new.*'");
  EXPECT_EQ(excluded.status, 0) << excluded.out << excluded.err;
}

// Debian's ncurses-term: some two dozen names that differ only in case.
TEST(Terminfo, PacksWithExcludeAndNamesEveryPairWithout)
{
  const std::string terminfo = "/usr/share/terminfo";
  std::map<std::string, std::vector<std::string>> byFolded;
  if (test::fs::is_directory(terminfo))
    for (const auto &e : test::fs::recursive_directory_iterator(terminfo))
      if (!e.is_directory())
      {
        std::string name = "terminfo/" + e.path().lexically_relative(terminfo).string();
        std::string folded = name;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char ch) { return char(std::tolower(ch)); });
        byFolded[folded].push_back(name);
      }
  std::vector<std::vector<std::string>> pairs;
  for (auto &[folded, names] : byFolded)
    if (names.size() > 1)
      pairs.push_back(names);
  if (pairs.empty())
    GTEST_SKIP()
        << "no terminfo with case pairs here (Debian: apt-get install ncurses-term)";

  test::TempDir home, out;
  test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", test::content(300, 1));
  test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", test::content(900, 2));
  test::fs::create_directory_symlink(terminfo, home / "terminfo");
  const Env env = {{"VELMAR_HOME", home.str()}, {"VEL_TZFILE", ""}};

  auto all = tarvek(home.str(), "-c terminfo \"\" > /dev/null", env);
  EXPECT_EQ(all.status, 1);
  for (auto &names : pairs)
  {
    std::sort(names.begin(), names.end()); // the walk's byte order
    for (size_t i = 1; i < names.size(); ++i)
      EXPECT_NE(
          all.err.find("Data files " + names[i - 1] + " and " + names[i] + " differ"),
          std::string::npos)
          << names[i];
  }
  EXPECT_NE(all.err.find("tarvek: " + std::to_string(pairs.size()) + " pair"),
            std::string::npos)
      << all.err;

  // Every name of a pair but the first in byte order is left out.
  std::string excludes;
  for (const auto &names : pairs)
  {
    for (size_t i = 1; i < names.size(); ++i)
      excludes += " " + quote("--exclude=" + names[i]);
  }
  const std::string words = "terminfo \"\"";
  auto c =
      tarvek(home.str(),
             "-c " + words + " zepei" + excludes + " > " + quote(out / "zepei.c"), env);
  ASSERT_EQ(c.status, 0) << c.err;
  auto b = e2e::compile(out / "zepei.c", out / "libzepei.so");
  ASSERT_EQ(b.status, 0) << b.err;
  auto s = tarvek(home.str(), "-s " + quote(out / "libzepei.so") + " " + words + excludes,
                  env);
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  // Byte for byte against the tree, with the same patterns; a listing that
  // holds every file but the ones left out.
  auto compare =
      test::run(quote(e2e::zepcatBin) + " -L " + quote(out / "libzepei.so") +
                " --compare " + quote(home.str()) + " terminfo \"\"" + excludes);
  EXPECT_EQ(compare.status, 0) << compare.out << compare.err;
  EXPECT_EQ(compare.out, "");
  const size_t files = byFolded.size(); // one name of each pair
  auto l = e2e::zepcat(out / "libzepei.so", "-l");
  EXPECT_EQ(size_t(std::count(l.out.begin(), l.out.end(), '\n')), files);
}

} // namespace
