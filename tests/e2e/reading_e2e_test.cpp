// Reading packed libraries: the handle calls in this process (so the
// sanitizers watch them), the C++ interface, and zepcat's -x, --compare,
// --help and --version, all on real libraries built by the staged tool and
// the system compiler.
#include "e2e.h"
#include "zep_tool_api.h"

#include <zep.hpp>

#include <gtest/gtest.h>
#include <string>
#include <vector>

using e2e::quote;

namespace
{

// The two ways to open a library: by the loader, or mapped for reading only.
using OpenCall = sword (*)(const char *, const char *, zepLib **, char *, size_t);
struct Opener
{
  const char *name;
  OpenCall open;
};
const Opener openers[] = {{"zepLibOpen", zepLibOpen}, {"zepLibMap", zepLibMap}};

std::string bytesOf(const ub1 *data, ub4 size)
{
  return data ? std::string(reinterpret_cast<const char *>(data), size) : "<null>";
}

// The two time-zone files every create phase looks up.
void timeZoneFiles(const test::TempDir &home)
{
  test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", "small");
  test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", "large");
}

// A home with a few files and its filled library, packed from `paths`.
struct Packed
{
  test::TempDir home;
  test::TempDir out;
  std::string library;

  explicit Packed(unsigned seed, const std::string &paths = "m")
  {
    test::writeFile(home / "m/a.msb", "alpha " + std::to_string(seed));
    test::writeFile(home / "m/sub/deep.msb", test::content(5000, seed));
    test::writeFile(home / "m/z.msb", "");
    timeZoneFiles(home);
    library = e2e::pack(home.str(), paths, out.str());
  }
};

std::string find(const zepLib *lib, const char *name)
{
  ub4 size = 0;
  const ub1 *data = zepLibFind(lib, name, &size);
  return bytesOf(data, size);
}

} // namespace

TEST(Handles, TwoLibrariesWithOnePrefixEachGiveTheirOwnBytes)
{
  Packed one(1), two(2);
  for (const Opener &o : openers)
  {
    SCOPED_TRACE(o.name);
    char msg[256] = {0};
    zepLib *a = nullptr, *b = nullptr;
    ASSERT_EQ(o.open(one.library.c_str(), "zepei", &a, msg, sizeof msg), 0) << msg;
    ASSERT_EQ(o.open(two.library.c_str(), nullptr, &b, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(zepLibFileCount(a), 3u);
    EXPECT_EQ(std::string(zepLibFileName(a, 0)), "m/a.msb");
    EXPECT_EQ(zepLibFileName(a, 3), nullptr);
    EXPECT_EQ(find(a, "m/a.msb"), "alpha 1");
    EXPECT_EQ(find(b, "m/a.msb"), "alpha 2");
    // Letter case ignored, either separator.
    EXPECT_EQ(find(b, "M\\SUB/Deep.MSB"), test::content(5000, 2));
    EXPECT_EQ(find(a, "m/z.msb"), "");
    EXPECT_EQ(find(a, "m/none.msb"), "<null>");
    EXPECT_EQ(zepLibCheck(a, msg, sizeof msg), 0) << msg;
    EXPECT_STREQ(msg, "3 files, each found by name");
    zepLibClose(a);
    // The other one reads on after the first is closed.
    EXPECT_EQ(find(b, "m/sub/deep.msb"), test::content(5000, 2));
    EXPECT_EQ(zepLibCheck(b, msg, sizeof msg), 0) << msg;
    zepLibClose(b);
  }
}

TEST(Handles, TheCallsOnTheLibraryOpenedLastReadTheNewestOne)
{
  Packed one(1), two(2);
  char msg[256] = {0};
  ASSERT_EQ(zepDataOpen(one.library.c_str(), nullptr, msg, sizeof msg), 0) << msg;
  ub4 size = 0;
  const ub1 *first = zepDataFind("m/a.msb", &size);
  ASSERT_EQ(bytesOf(first, size), "alpha 1");
  ASSERT_EQ(zepDataOpen(two.library.c_str(), nullptr, msg, sizeof msg), 0) << msg;
  EXPECT_EQ(bytesOf(zepDataFind("m/a.msb", &size), size), "alpha 2");
  // What was read from the earlier one stays readable.
  EXPECT_EQ(bytesOf(first, 7), "alpha 1");
  // A failed open leaves the current one.
  EXPECT_NE(zepDataOpen((one.out / "missing.so").c_str(), nullptr, msg, sizeof msg), 0);
  EXPECT_EQ(zepDataFileCount(), 3u);
  EXPECT_EQ(zepDataCheck(msg, sizeof msg), 0) << msg;
}

TEST(Handles, UnfilledDamagedAndMissingLibrariesAreRefusedWithANullHandle)
{
  test::TempDir home, out;
  test::writeFile(home / "m/a.msb", "alpha");
  test::writeFile(home / "m/b.msb", "beta");
  timeZoneFiles(home);
  const std::string filled = e2e::pack(home.str(), "m", out.str());
  const std::string bytes = test::readFile(filled);
  const size_t B = e2e::markerOffset(bytes);
  ASSERT_NE(B, std::string::npos);
  auto variant = [&](const std::string &name, auto change) {
    std::string copy = bytes;
    change(copy);
    test::writeFile(out / name, copy);
    return out / name;
  };
  auto setWord = [B](size_t at, uint32_t value) {
    return [=](std::string &s) { std::memcpy(s.data() + B + at, &value, 4); };
  };
  struct Case
  {
    const char *what;
    std::string path;
    sword code;
    // clang-format off
  } cases[] = {
      {"never filled", variant("unfilled.so", setWord(20, 0)), ZEP_DATA_NOT_FILLED},
      {"contents offset past the buffer", variant("offset.so", setWord(32, 0x7ffffff8)),
       ZEP_DATA_DAMAGED},
      {"name offset inside the records", variant("name.so", setWord(36, 0)), ZEP_DATA_DAMAGED},
      {"NUMFILES raised", variant("count.so", setWord(24, 1000)), ZEP_DATA_DAMAGED},
      {"records swapped", variant("order.so",
                                  [B](std::string &s) {
                                    std::string first = s.substr(B + 32, 16);
                                    s.replace(B + 32, 16, s.substr(B + 48, 16));
                                    s.replace(B + 48, 16, first);
                                  }),
       ZEP_DATA_DAMAGED},
      {"cut inside the image", variant("cut.so", [B](std::string &s) { s.resize(B + 40); }),
       ZEP_DATA_DAMAGED},
      {"missing", out / "missing.so", ZEP_DATA_NOT_LOADED},
      {"a directory", out.str(), ZEP_DATA_NOT_LOADED},
  };
  // clang-format on
  for (const Opener &o : openers)
    for (const Case &c : cases)
    {
      char msg[256] = {0};
      zepLib *lib = reinterpret_cast<zepLib *>(&msg); // must come back null
      EXPECT_EQ(o.open(c.path.c_str(), nullptr, &lib, msg, sizeof msg), c.code)
          << o.name << ": " << c.what << ": " << msg;
      EXPECT_EQ(lib, nullptr) << o.name << ": " << c.what;
      EXPECT_NE(msg[0], 0) << o.name << ": " << c.what;
    }
  // A null handle reads as an empty library.
  char msg[64];
  EXPECT_EQ(zepLibFileCount(nullptr), 0u);
  EXPECT_EQ(zepLibFind(nullptr, "m/a.msb", nullptr), nullptr);
  EXPECT_EQ(zepLibCheck(nullptr, msg, sizeof msg), ZEP_DATA_NOT_LOADED);
  zepLibClose(nullptr);
}

TEST(CppInterface, IteratesFindsListsAndThrows)
{
  Packed one(3);
  zep::library lib{one.library};
  std::vector<std::string> names;
  for (const zep::entry &e : lib)
    names.emplace_back(e.name());
  EXPECT_EQ(names, (std::vector<std::string>{"m/a.msb", "m/sub/deep.msb", "m/z.msb"}));
  auto deep = lib.find("M/Sub\\deep.msb");
  ASSERT_TRUE(deep);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(deep->data()), deep->size()),
            test::content(5000, 3));
  EXPECT_FALSE(lib.find("m/sub"));
  std::vector<std::string> under;
  for (const zep::entry &e : lib.list("m/SUB/"))
    under.emplace_back(e.name());
  EXPECT_EQ(under, std::vector<std::string>{"m/sub/deep.msb"});
  EXPECT_EQ(lib.list("m").size(), 3u);
  EXPECT_TRUE(lib.list("m/su").empty()); // a directory is a whole part of the name
  EXPECT_TRUE(lib.check());

  zep::library moved = std::move(lib);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(lib.size(), 0u); // NOLINT: a moved-from library reads as empty
  zep::library mapped = zep::library::map(one.library);
  EXPECT_EQ(std::string(mapped.begin().operator*().name()), "m/a.msb");

  try
  {
    zep::library missing{one.out / "missing.so"};
    ADD_FAILURE() << "opened a missing library";
  }
  catch (const zep::error &e)
  {
    EXPECT_EQ(e.code(), ZEP_DATA_NOT_LOADED);
    EXPECT_NE(std::string(e.what()).find("missing.so"), std::string::npos) << e.what();
  }
}

// zepcat -x and --compare on a home packed from "m" and "n".
class Extracting : public testing::Test
{
protected:
  test::TempDir home, out, dest;
  std::string library;
  void SetUp() override
  {
    test::writeFile(home / "m/a.msb", "alpha");
    test::writeFile(home / "m/sub/deep.msb", test::content(70000, 4));
    test::writeFile(home / "m/empty.msb", "");
    test::writeFile(home / "n/b.nlb", "beta");
    timeZoneFiles(home);
    library = e2e::pack(home.str(), "m n", out.str());
  }
  test::Run zepcat(const std::string &args) { return e2e::zepcat(library, args); }
  test::Run compare() { return zepcat("--compare " + quote(home.str()) + " 'm n'"); }
};

TEST_F(Extracting, WritesEveryFileBackByteForByte)
{
  auto x = zepcat("-x " + quote(dest / "new/dir"));
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out + x.err, "");
  for (const char *name : {"m/a.msb", "m/sub/deep.msb", "m/empty.msb", "n/b.nlb"})
  {
    EXPECT_TRUE(test::fs::is_regular_file(dest / ("new/dir/" + std::string(name))))
        << name;
    EXPECT_EQ(test::readFile(dest / ("new/dir/" + std::string(name))),
              test::readFile(home / name))
        << name;
  }
  // No temporary file is left behind.
  size_t files = 0;
  for (const auto &e : test::fs::recursive_directory_iterator(dest.path))
    files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 4u);
}

TEST_F(Extracting, NeverOverwritesWithoutForce)
{
  test::writeFile(dest / "m/a.msb", "mine");
  auto x = zepcat("-x " + quote(dest.str()));
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "zepcat: " + dest / "m/a.msb" +
                       ": exists; not overwritten (-f overwrites)\n");
  EXPECT_EQ(test::readFile(dest / "m/a.msb"), "mine");
  EXPECT_EQ(test::readFile(dest / "n/b.nlb"), "beta"); // the others are written
  auto f = zepcat("-x " + quote(dest.str()) + " -f");
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(test::readFile(dest / "m/a.msb"), "alpha");
}

TEST_F(Extracting, RefusesALinkOutOfTheDirectory)
{
  test::TempDir elsewhere;
  test::fs::create_directories(dest.path);
  test::fs::create_directory_symlink(elsewhere.path, dest.path / "m");
  auto x = zepcat("-x " + quote(dest.str()));
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.err.find("m/sub/deep.msb: not written"), std::string::npos) << x.err;
  EXPECT_TRUE(test::fs::is_empty(elsewhere.path));
  EXPECT_EQ(test::readFile(dest / "n/b.nlb"), "beta");
}

TEST(ExtractNames, NamesThatLeaveTheDirectoryAreNotWritten)
{
  // Paths given as "../" or absolute are packed under those very names.
  test::TempDir top, out, dest;
  test::writeFile(top / "up.msb", "up");
  test::writeFile(top / "home/in.msb", "in");
  test::writeFile(top / "home/velcore/zoneinfo/tzsmall.dat", "small");
  test::writeFile(top / "home/velcore/zoneinfo/tzlarge.dat", "large");
  const std::string home = top / "home";
  const std::string absolute = top / "up.msb";
  struct Case
  {
    std::string token;
    std::string why;
  } cases[] = {{"../up.msb", "the name holds a '..' part"},
               {absolute, "the name is absolute"}};
  for (const Case &c : cases)
  {
    const std::string library = e2e::pack(home, c.token + " in.msb", out.str());
    auto x = e2e::zepcat(library, "-x " + quote(dest / "x"));
    EXPECT_EQ(x.status, 1) << c.token;
    EXPECT_EQ(x.err, "zepcat: " + c.token + ": not written: " + c.why + "\n");
    EXPECT_EQ(test::readFile(dest / "x/in.msb"), "in") << c.token;
    EXPECT_FALSE(test::fs::exists(dest / "up.msb")) << c.token;
    test::fs::remove_all(dest / "x");
  }
  EXPECT_EQ(test::readFile(top / "up.msb"), "up");
}

TEST_F(Extracting, CompareFindsEditedShrunkAndGrownTrees)
{
  auto same = compare();
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out + same.err, "");

  // Same size, other bytes; a longer file; a file gone; two files new.
  test::writeFile(home / "m/a.msb", "ALPHA");
  test::writeFile(home / "n/b.nlb", "beta and more");
  test::fs::remove(home / "m/empty.msb");
  test::writeFile(home / "m/sub/new.msb", "new");
  test::writeFile(home / "n/0.nlb", "zero");
  auto differ = compare();
  EXPECT_EQ(differ.status, 1) << differ.err;
  EXPECT_EQ(differ.out, "M m/a.msb\n"
                        "- m/empty.msb\n"
                        "+ m/sub/new.msb\n"
                        "+ n/0.nlb\n"
                        "M n/b.nlb\n");
  // The extension list narrows the walk as it does for tarvek -d.
  auto narrowed = zepcat("--compare " + quote(home.str()) + " 'm n' .nlb");
  EXPECT_EQ(narrowed.status, 1);
  EXPECT_EQ(narrowed.out,
            "- m/a.msb\n- m/empty.msb\n- m/sub/deep.msb\n+ n/0.nlb\nM n/b.nlb\n");
}

TEST_F(Extracting, CompareErrorsGiveStatusTwo)
{
  struct Case
  {
    std::string args;
    const char *err;
    // clang-format off
  } cases[] = {
      {"--compare " + quote(home / "none") + " m", "cannot enter the directory"},
      {"--compare " + quote(home.str()) + " 'm missing'", "VEL-27300"},
      {"--compare " + quote(home.str()), "usage: zepcat"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    auto r = zepcat(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST_F(Extracting, HelpVersionAndOutputErrors)
{
  auto help = test::run(quote(e2e::zepcatBin) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char *option :
       {"-L", "-p", "-l", "-k", "-x", "-f", "--compare", "--version"})
    EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos) << option;
  for (const char *tool : {"zepcat", "tarvek"})
  {
    auto v = test::run(quote(e2e::stage + "/bin/" + tool) + " --version");
    EXPECT_EQ(v.status, 0) << tool;
    EXPECT_EQ(v.out, ZEPPGetLibClientVersionBanner()) << tool;
  }
  auto usage = test::run(quote(e2e::tarvekBin) + " --help");
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out.rfind("Usage: ", 0), 0u);
  // A full disk behind standard output is reported, not passed over.
  for (const char *args : {"-l", "m/sub/deep.msb", "-k"})
  {
    auto full = zepcat(std::string(args) + " > /dev/full");
    EXPECT_EQ(full.status, 1) << args;
    EXPECT_EQ(full.err, "zepcat: cannot write standard output: No space left on device\n")
        << args;
  }
}

namespace
{
// The README's code block of that language that mentions `marker`.
std::string readmeExample(const std::string &language, const std::string &marker)
{
  const std::string text = test::readFile(TARVEK_README);
  const std::string open = "```" + language + "\n";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1))
  {
    const size_t start = at + open.size();
    const size_t end = text.find("```", start);
    const std::string block = text.substr(start, end - start);
    if (block.find(marker) != std::string::npos)
      return block;
  }
  return {};
}
} // namespace

TEST(Readme, TheCAndCppExamplesCompileAndRun)
{
  Packed one(5);
  test::TempDir work;
#ifdef TARVEK_SANITIZED
  const std::string sanitize = " -fsanitize=address,undefined";
#else
  const std::string sanitize;
#endif
  const std::string flags = " -I " + quote(e2e::stage + "/include") + " -L " +
                            quote(e2e::stage + "/lib") + " -Wl,-rpath," +
                            quote(e2e::stage + "/lib") + " -lzep";
  struct Case
  {
    const char *language, *marker, *compiler, *file;
    std::string args, out;
    // clang-format off
  } cases[] = {
      {"c", "zepLibOpen", "cc -std=c99 -Wall -Werror", "example.c", "m/A.msb",
       "m/a.msb\nm/sub/deep.msb\nm/z.msb\nalpha 5"},
      {"cpp", "lib.list(", "c++ -std=c++20 -Wall -Werror", "example.cpp", "M/sub",
       "5000 m/sub/deep.msb\n"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    const std::string source = readmeExample(c.language, c.marker);
    ASSERT_FALSE(source.empty()) << c.file;
    test::writeFile(work / c.file, source);
    auto b = test::run(std::string(c.compiler) + sanitize + " " + quote(work / c.file) +
                       " -o " + quote(work / "example") + flags);
    ASSERT_EQ(b.status, 0) << c.file << "\n" << b.err;
    auto r = test::run(quote(work / "example") + " " + quote(one.library) + " " + c.args);
    EXPECT_EQ(r.status, 0) << c.file << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.file;
  }
}

// Only -k runs the library's code, and then only in its child: a library
// whose constructor leaves a mark shows which modes loaded it.
TEST(ZepcatModes, OnlyTheCheckRunsTheLibrarysCodeAndInAChild)
{
  test::TempDir home, out, marks;
  test::writeFile(home / "m/a.msb", "alpha");
  timeZoneFiles(home);
  const e2e::Env env = {{"VELMAR_HOME", home.str()}, {"VEL_TZFILE", ""}};
  auto c = e2e::tarvek(home.str(), "-c m > " + quote(out / "zepei.c"), env);
  ASSERT_EQ(c.status, 0) << c.out;
  // The mark names the process that ran the constructor.
  test::writeFile(
      out / "zepei.c",
      test::readFile(out / "zepei.c") +
          "\n#include <stdio.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
          "__attribute__((constructor)) static void leaveMark(void) {\n"
          "  char path[4096];\n"
          "  snprintf(path, sizeof path, \"%s/%ld\", getenv(\"MARKS\"), (long)getpid());\n"
          "  fclose(fopen(path, \"w\"));\n}\n");
  const std::string library = out / "libzepei.so";
  ASSERT_EQ(e2e::compile(out / "zepei.c", library).status, 0);
  ASSERT_EQ(e2e::tarvek(home.str(), "-s " + quote(library) + " m", env).status, 0);

  const std::string L = "-L " + quote(library);
  struct Case
  {
    std::string args;
    bool runsCode;
    int status = 0;
    // clang-format off
  } cases[] = {
      {L + " -l", false},
      {L + " m/a.msb", false},
      {L + " -x " + quote(out / "x"), false},
      {L + " --compare " + quote(home.str()) + " m", false},
      {L + " -k", true},
      // The child's mode is no option a user can type: a usage error,
      // first on the command line or later.
      {"--load-check-child " + L, false, 2},
      {"--load-check-child " + L + " -p zepei", false, 2},
      {L + " --load-check-child", false, 2},
  };
  // clang-format on
  for (const auto &k : cases)
  {
    test::fs::remove_all(marks.path);
    test::fs::create_directories(marks.path);
    // zepcat runs as the shell that writes its own pid first.
    auto r = test::run("MARKS=" + quote(marks.str()) +
                       " sh -c 'echo $$ > \"$0\"; exec \"$@\"' " + quote(out / "pid") +
                       " " + quote(e2e::zepcatBin) + " " + k.args);
    EXPECT_EQ(r.status, k.status) << k.args << r.err;
    if (k.status == 2)
    {
      EXPECT_EQ(r.err.rfind("usage: zepcat", 0), 0u) << k.args << r.err;
    }
    const std::string zepcatPid = test::readFile(out / "pid");
    size_t ran = 0;
    for (const auto &e : test::fs::directory_iterator(marks.path))
    {
      ++ran;
      EXPECT_NE(e.path().filename().string() + "\n", zepcatPid) << k.args;
    }
    EXPECT_EQ(ran, k.runsCode ? 1u : 0u) << k.args;
  }
}

// -p is the prefix of the library read in every mode: a library packed
// with another prefix is refused by each, as -k refuses it, and read by
// each with its own prefix. The library is found by -L or by its prefix.
TEST_F(Extracting, EveryModeReadsTheLibraryOfThePrefixGiven)
{
  struct Case
  {
    std::string args;
    int refused; // the status when the prefix is not the library's
    // clang-format off
  } cases[] = {
      {"-l", 1},
      {"-k", 1},
      {"m/a.msb", 1},
      {"-x " + quote(dest.str()), 1},
      {"--compare " + quote(home.str()) + " 'm n'", 2},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    test::fs::remove_all(dest.path);
    auto other = zepcat("-p bogus " + c.args);
    EXPECT_EQ(other.status, c.refused) << c.args;
    EXPECT_EQ(other.out, "") << c.args;
    EXPECT_NE(other.err.find(
                  "not a tarvek data library: no bogusFileBuffer or bogusInit in it"),
              std::string::npos)
        << c.args << ": " << other.err;
    EXPECT_FALSE(test::fs::exists(dest.path)) << c.args;
    auto own = zepcat("-p zepei " + c.args);
    EXPECT_EQ(own.status, 0) << c.args << ": " << own.err;
    // Without -L the prefix names the file: lib<prefix>.so where the
    // loader would find it.
    test::fs::remove_all(dest.path);
    auto byName = test::run("LD_LIBRARY_PATH=" + quote(out.str()) + " " +
                            quote(e2e::zepcatBin) + " -p bogus " + c.args);
    EXPECT_EQ(byName.status, c.refused) << c.args;
    EXPECT_NE(byName.err.find("libbogus.so: not found"), std::string::npos)
        << c.args << ": " << byName.err;
  }
}

// --exclude=PATTERN is read by --compare as tarvek reads it: anywhere after
// --compare, and an empty pattern is an error, never an operand.
TEST_F(Extracting, CompareReadsExcludeOptionsAsTarvekDoes)
{
  test::writeFile(home / "m/new.bak", "new");
  struct Case
  {
    std::string args;
    int status;
    std::string out, err;
    // clang-format off
  } cases[] = {
      {"--compare " + quote(home.str()) + " 'm n'", 1, "+ m/new.bak\n", ""},
      {"--compare --exclude=*.bak " + quote(home.str()) + " 'm n'", 0, "", ""},
      {"--compare " + quote(home.str()) + " --exclude=m/*.bak 'm n' --exclude=x", 0, "", ""},
      {"--compare " + quote(home.str()) + " 'm n' --exclude=", 2, "",
       "Error: --exclude= needs a pattern, such as --exclude=*.bak\n"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    auto r = zepcat(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

// Names that the clients' look-up cannot tell apart: the create and the
// store phase refuse them, and -k, which looks every name up as clients
// do, finds a library that holds both (made here by hand).
TEST(LookupNames, NamesTheLookUpCannotTellApartAreRefusedAndFoundByTheCheck)
{
  struct Case
  {
    const char *first, *second, *reason;
    // clang-format off
  } cases[] = {
      {"m/x/y.msb", "m/x\\y.msb", "differ only in '/' against '\\'"},
      {"m/A.msb", "m/a.msb", "differ only in letter case"},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.second);
    test::TempDir home, out;
    timeZoneFiles(home);
    test::writeFile(home / c.first, "first");
    test::writeFile(home / c.second, "second");
    const e2e::Env env = {{"VELMAR_HOME", home.str()}, {"VEL_TZFILE", ""}};
    for (const std::string &mode :
         {std::string("-c m"), "-s " + quote(out / "none.so") + " m"})
    {
      auto r = e2e::tarvek(home.str(), mode, env);
      EXPECT_EQ(r.status, 1) << mode;
      EXPECT_NE(r.out.find(c.reason), std::string::npos) << mode << r.out;
    }
  }

  // "m/x_y.msb" becomes "m/x\y.msb" in the packed names: the order the
  // look-up needs still holds, so only a look-up by name shows the clash.
  test::TempDir home, out;
  timeZoneFiles(home);
  test::writeFile(home / "m/x/y.msb", "first");
  test::writeFile(home / "m/x_y.msb", "second");
  const std::string library = e2e::pack(home.str(), "m", out.str());
  ASSERT_TRUE(e2e::patchPackedName(library, "m/x_y.msb", 3, '\\'));
  auto k = e2e::zepcat(library, "-k");
  EXPECT_EQ(k.status, 1) << k.out;
  EXPECT_NE(
      k.err.find("m/x\\y.msb): the look-up by its name gives another record's contents"),
      std::string::npos)
      << k.err;
}

// -x names the packed file it could not write, escaped as -l shows it, and
// then the path that failed: a name can neither retitle a terminal nor
// forge a line of its own.
TEST(ExtractMessages, NameThePackedFileEscaped)
{
  test::TempDir home, out, dest;
  timeZoneFiles(home);
  test::writeFile(home / "m/xay.msb", "bytes");
  const std::string library = e2e::pack(home.str(), "m", out.str());
  ASSERT_TRUE(e2e::patchPackedName(library, "m/xay.msb", 3, '\x1b'));
  test::writeFile(dest / "m", "a file where a directory would go");
  auto x = e2e::zepcat(library, "-x " + quote(dest.str()));
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "zepcat: m/x\\x1by.msb: not written: " + dest / "m" +
                       ": mkdir failed: File exists\n");
}
