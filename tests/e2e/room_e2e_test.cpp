// Room to spare and the store's build options: a library built with room
// takes edits that keep the number of files by a store alone, --check tells
// whether that is so without writing anything, --build stores the same
// bytes as the store run by hand, and --separator names the files as the
// library's own system does.
#include "e2e.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using e2e::quote;
using e2e::tarvek;

namespace
{
class Room : public e2e::HomeTest
{
protected:
  void SetUp() override
  {
    HomeTest::SetUp();
    test::writeFile(home / "m/a.msb", test::content(10000, 3));
    test::writeFile(home / "m/b.msb", test::content(20, 4));
  }
  // -c with the options, compiled: the unfilled library.
  std::string build(const std::string &options)
  {
    auto c = tarvek(home.str(),
                    "-c m \"\" zepei " + options + " > " + quote(out / "zepei.c"), env());
    EXPECT_EQ(c.status, 0) << c.out;
    auto b = e2e::compile(out / "zepei.c", out / "libzepei.so");
    EXPECT_EQ(b.status, 0) << b.err;
    return out / "libzepei.so";
  }
  test::Run store(const std::string &library, const std::string &options = "")
  {
    return tarvek(home.str(), "-s " + quote(library) + " m \"\" " + options, env());
  }
};

std::string arrsizeLine(const std::string &text)
{
  const size_t at = text.find("#define zepei_ARRSIZE");
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

ino_t inode(const std::string &path)
{
  struct stat st = {};
  stat(path.c_str(), &st);
  return st.st_ino;
}
} // namespace

TEST_F(Room, ReserveAddsRoomAndChangesOnlyTheBufferSize)
{
  const auto plain = tarvek(home.str(), "-c m", env());
  ASSERT_EQ(plain.status, 0);
  // Names 16 bytes (two of 8), contents 10000 + 24, two records, header.
  const long need = 16 + 10000 + 24 + 32 + 32;
  ASSERT_EQ(arrsizeLine(plain.out),
            "#define zepei_ARRSIZE    " + std::to_string(need / 4) +
                "    /* totalBytes = " + std::to_string(need) + " */");
  struct Case
  {
    const char *room;
    long spare;
    // clang-format off
  } cases[] = {
      {"0", 0}, {"3", 8}, {"1K", 1024}, {"10%", 1016}, {"5%+64K", 512 + 65536}, {"1M", 1 << 20},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    auto r =
        tarvek(home.str(), std::string("-c m \"\" zepei --reserve=") + c.room, env());
    EXPECT_EQ(r.status, 0) << c.room << r.out;
    const long total = need + c.spare;
    std::string expected = plain.out;
    expected.replace(expected.find(arrsizeLine(plain.out)), arrsizeLine(plain.out).size(),
                     "#define zepei_ARRSIZE    " + std::to_string(total / 4) +
                         "    /* totalBytes = " + std::to_string(total) + " */");
    EXPECT_EQ(r.out, expected) << c.room;
  }
  for (const char *bad : {"", "x", "5%%", "1T", "-1", "5%+", "+5%", "4294967296"})
  {
    auto r = tarvek(home.str(), std::string("-c m \"\" zepei --reserve=") + bad, env());
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(
        r.out.rfind(std::string("Error: --reserve=") + bad + ": the room is given as", 0),
        0u)
        << bad << r.out;
  }
}

TEST_F(Room, EditsWithinTheRoomNeedOnlyTheStore)
{
  const std::string library = build("--reserve=1K");
  const std::string unfilled = test::readFile(library);
  struct Edit
  {
    const char *what;
    std::string aBytes;
    bool fits;
    // clang-format off
  } edits[] = {
      {"one byte changed", test::content(10000, 5), true},
      {"grown by 1000 bytes", test::content(11000, 6), true},
      {"shrunk to 10 bytes", test::content(10, 7), true},
      {"grown past the room", test::content(11100, 8), false},
  };
  // clang-format on
  for (const auto &e : edits)
  {
    test::writeFile(library, unfilled);
    test::writeFile(home / "m/a.msb", e.aBytes);
    auto check = store(library, "--check");
    EXPECT_EQ(check.status, e.fits ? 0 : 1) << e.what << check.out;
    EXPECT_EQ(check.out.empty(), e.fits) << e.what << check.out;
    EXPECT_TRUE(test::readFile(library) == unfilled) << e.what;
    auto s = store(library, "--build");
    ASSERT_EQ(s.status, e.fits ? 0 : 1) << e.what << s.out;
    if (!e.fits)
    {
      EXPECT_EQ(s.out.rfind("Error: Insufficient space to store data", 0), 0u) << s.out;
      continue;
    }
    auto cat = e2e::zepcat(library, "m/a.msb");
    EXPECT_EQ(cat.status, 0) << e.what;
    EXPECT_TRUE(cat.out == e.aBytes) << e.what;
  }
}

TEST_F(Room, TheBuildModeStoresWhatTheStoreByHandStores)
{
  const std::string library = build("");
  const std::string unfilled = test::readFile(library);
  ASSERT_EQ(store(library).status, 0);
  const std::string byHand = test::readFile(library);
  test::writeFile(library, unfilled);
  const ino_t before = inode(library);
  auto s = store(library, "--build");
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_TRUE(test::readFile(library) == byHand);
  EXPECT_NE(inode(library), before); // replaced whole, never written in place
  EXPECT_TRUE(e2e::strayCopies(out.str()).empty());
  // Once more over a filled library: the same bytes again.
  ASSERT_EQ(store(library, "--build").status, 0);
  EXPECT_TRUE(test::readFile(library) == byHand);
  EXPECT_TRUE(e2e::strayCopies(out.str()).empty());
}

// A large library in the build's mode: the old one is removed by a process
// of its own, which holds none of the store's open files, so whoever reads
// the store's output sees it end with the store; the old file goes soon
// after. A small one is removed before the store ends.
TEST_F(Room, TheBuildModeRemovesTheOldLibraryAfterItEnds)
{
  test::writeFile(home / "m/a.msb", test::content(9 << 20, 9));
  const std::string library = build("");
  for (int round = 0; round < 2; ++round)
  {
    auto s = store(library, "--build");
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.out.find("totalBytes"), std::string::npos); // the whole output came
    EXPECT_TRUE(e2e::strayCopiesOnceRemoved(out.str()).empty());
    EXPECT_TRUE(e2e::zepcat(library, "m/a.msb").out == test::content(9 << 20, 9));
  }
}

// -c as a build step: the source is written only when the library compiled
// from it cannot take the files as they are now, the depfile names every
// packed file and walked directory, the stamp comes last.
TEST_F(Room, TheBuildStepWritesTheSourceOnlyWhenTheLibraryCannotTakeTheFiles)
{
  const std::string source = out / "zepei.c", unfilled = out / "libzepei.so";
  const std::string depfile = out / "zepei.d", stamp = out / "zepei.stamp";
  auto step = [&](const std::string &paths = "m") {
    return tarvek(home.str(),
                  "-c \"" + paths +
                      "\" \"\" zepei --reserve=1K --source=" + quote(source) +
                      " --unfilled=" + quote(unfilled) + " --depfile=" + quote(depfile) +
                      " --stamp=" + quote(stamp) + " --depfile-target=zepei.stamp",
                  env());
  };
  auto first = step();
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out, "");
  const std::string text = test::readFile(source);
  // The same text as -c prints with the option alone.
  EXPECT_EQ(text, tarvek(home.str(), "-c m \"\" zepei --reserve=1K", env()).out);
  ASSERT_EQ(e2e::compile(source, unfilled).status, 0);
  EXPECT_EQ(test::readFile(depfile), "zepei.stamp: \\\n  " + (home / "m/a.msb") +
                                         " \\\n  " + (home / "m/b.msb") + " \\\n  " +
                                         (home / "m") + "\n");
  EXPECT_TRUE(test::fs::exists(stamp));

  struct Edit
  {
    const char *what;
    std::function<void()> make;
    bool rewritten;
    // clang-format off
  } edits[] = {
      {"nothing changed", [] {}, false},
      {"one byte changed", [&] { test::writeFile(home / "m/a.msb", test::content(10000, 5)); },
       false},
      {"grown within the room",
       [&] { test::writeFile(home / "m/a.msb", test::content(11000, 6)); }, false},
      {"shrunk", [&] { test::writeFile(home / "m/a.msb", test::content(10, 7)); }, false},
      {"grown past the room",
       [&] { test::writeFile(home / "m/a.msb", test::content(11100, 8)); }, true},
      {"a file added", [&] { test::writeFile(home / "m/c.msb", "c"); }, true},
  };
  // clang-format on
  for (const auto &e : edits)
  {
    test::writeFile(home / "m/a.msb", test::content(10000, 3));
    test::fs::remove(home / "m/c.msb");
    test::writeFile(source, text);
    test::fs::remove(stamp);
    e.make();
    auto r = step();
    ASSERT_EQ(r.status, 0) << e.what << r.out;
    EXPECT_EQ(test::readFile(source) != text, e.rewritten) << e.what;
    EXPECT_TRUE(test::fs::exists(stamp)) << e.what;
  }

  // The library's own header decides: one built for another number of
  // files cannot take them, whatever the source says.
  test::writeFile(home / "m/a.msb", test::content(10500, 3));
  test::writeFile(source, text);
  const std::string kept = test::readFile(unfilled);
  test::writeFile(unfilled, "not a library");
  ASSERT_EQ(step().status, 0);
  EXPECT_NE(test::readFile(source), text);
  test::writeFile(unfilled, kept);

  // A directory that cannot be read fails the step; nothing is written.
  test::fs::remove(stamp);
  test::writeFile(source, text);
  auto gone = step("m gone");
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(
      gone.out.find("Error: A directory of the path list \"m gone\" cannot be read; "
                    "nothing is written"),
      std::string::npos)
      << gone.out;
  EXPECT_FALSE(test::fs::exists(stamp));
  EXPECT_EQ(test::readFile(source), text);
}

// A Windows library filled on this host: the image names its files with a
// backslash and orders them by those names, as the Windows look-up searches
// them: n0\b.msb before n\a.msb, where n/a.msb comes before n0/b.msb.
TEST_F(Room, TheTargetSeparatorNamesAndOrdersTheFiles)
{
  test::writeFile(home / "n/a.msb", "aaa");
  test::writeFile(home / "n0/b.msb", "bb");
  auto c = tarvek(home.str(), "-c \"n n0\" > " + quote(out / "zepei.c"), env());
  ASSERT_EQ(c.status, 0) << c.out;
  ASSERT_EQ(e2e::compile(out / "zepei.c", out / "libzepei.so").status, 0);
  const std::string library = out / "libzepei.so";
  const std::string unfilled = test::readFile(library);
  auto storeWith = [&](const std::string &option) {
    return tarvek(home.str(), "-s " + quote(library) + " \"n n0\" \"\" " + option, env());
  };

  auto s = storeWith("--separator=\\\\");
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.substr(0, s.out.find("totalBytes")),
            "\"n0\\b.msb\", size = 2\n\"n\\a.msb\", size = 3\n");
  const std::string image = test::readFile(library);
  const size_t records = e2e::markerOffset(image) + 32;
  std::vector<std::string> names;
  for (size_t i = 0; i < 2; ++i)
    names.push_back(image.c_str() + records + e2e::word(image, records + 16 * i + 4));
  EXPECT_EQ(names, (std::vector<std::string>{"n0\\b.msb", "n\\a.msb"}));

  // "/" is this system's own: the same bytes as no option at all.
  ASSERT_EQ(storeWith("--separator=/").status, 0);
  const std::string slash = test::readFile(library);
  ASSERT_EQ(storeWith("").status, 0);
  EXPECT_TRUE(test::readFile(library) == slash);
  EXPECT_NE(slash.find(std::string("n/a.msb\0", 8)), std::string::npos);

  // Refused before anything is written: a separator of no system, and a
  // name that holds a backslash, which the target would split in two.
  test::writeFile(library, unfilled);
  auto bad = storeWith("--separator=:");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Error: --separator=:: the separator is / or \\\n");
  test::writeFile(home / "n/x\\y.msb", "x");
  auto split = storeWith("--separator=\\\\");
  EXPECT_EQ(split.status, 1);
  EXPECT_EQ(split.out, "Error: the name n/x\\y.msb holds \\, the separator of the "
                       "system the library is for\n");
  EXPECT_TRUE(test::readFile(library) == unfilled);
  EXPECT_TRUE(e2e::strayCopies(out.str()).empty());
}

// A Windows library filled on this host refuses, before anything is
// written, every name that a reader on Windows could not write back under
// that very name (zepcat -x): Windows cuts a trailing dot or blank, opens a
// device for CON, NUL, COM1 ... whatever the extension, and forbids <>:"|?*
// in names. The same names stay packable for this system's own readers.
TEST_F(Room, NamesWindowsWouldNotKeepAreRefusedForWindows)
{
  struct Case
  {
    std::string name; // below the case's own directory
    std::string part; // the part the message quotes
    std::string why;  // "" when Windows keeps the name
    // clang-format off
  } const cases[] = {
      {"a.", "a.", "Windows drops a dot at the end of a name"},
      {"m.msb ", "m.msb ", "Windows drops a blank at the end of a name"},
      {"dir./f.msb", "dir.", "Windows drops a dot at the end of a name"},
      {"con.txt", "con.txt", "Windows takes it for a device"},
      {"NUL/f.msb", "NUL", "Windows takes it for a device"},
      {"com1", "com1", "Windows takes it for a device"},
      {"Lpt9.msb", "Lpt9.msb", "Windows takes it for a device"},
      {"aux .msb", "aux .msb", "Windows takes it for a device"},
      {"a:b.msb", "a:b.msb", "Windows forbids the characters"},
      {"what?.msb", "what?.msb", "Windows forbids the characters"},
      {"x*y", "x*y", "Windows forbids the characters"},
      {"p|q<r>\"s\"", "p|q<r>\"s\"", "Windows forbids the characters"},
      {"con2.txt", "", ""},
      {"console.msb", "", ""},
      {"com10", "", ""},
      {".hidden", "", ""},
      {"a.b.c", "", ""},
  };
  // clang-format on
  for (size_t k = 0; k < std::size(cases); ++k)
  {
    const Case &t = cases[k];
    SCOPED_TRACE(t.name);
    const std::string dir = "c" + std::to_string(k);
    test::writeFile(home / (dir + "/" + t.name), "x");
    const std::string paths = " \"m " + dir + "\" \"\" ";
    auto c = tarvek(home.str(), "-c" + paths + "> " + quote(out / "zepei.c"), env());
    ASSERT_EQ(c.status, 0) << c.out;
    ASSERT_EQ(e2e::compile(out / "zepei.c", out / "libzepei.so").status, 0);
    const std::string library = out / "libzepei.so";
    const std::string unfilled = test::readFile(library);
    auto windows =
        tarvek(home.str(), "-s " + quote(library) + paths + "--separator=\\\\", env());
    if (t.why.empty())
      EXPECT_EQ(windows.status, 0) << windows.out;
    else
    {
      EXPECT_EQ(windows.status, 1);
      const std::string said = "Error: Data file " + dir + "/" + t.name +
                               " has a name Windows would not keep: \"" + t.part +
                               "\": " + t.why;
      EXPECT_EQ(windows.out.rfind(said, 0), 0u) << windows.out;
      EXPECT_NE(
          windows.err.find("\ntarvek: 1 file could not be written back under its name "
                           "by a reader on Windows; rename it or leave it out with "
                           "--exclude=PATTERN\n"),
          std::string::npos)
          << windows.err;
      EXPECT_TRUE(test::readFile(library) == unfilled);
    }
    // This system's readers write every one of them back.
    auto here = tarvek(home.str(), "-s " + quote(library) + paths, env());
    EXPECT_EQ(here.status, 0) << here.out;
  }
  EXPECT_TRUE(e2e::strayCopies(out.str()).empty());
}

// On a file system that shares blocks between files (XFS made with reflink),
// the build's store clones the library and writes only the pages whose bytes
// change: after a one-byte edit the new library shares all but a few blocks
// with the old one, and the file system's free space shows it.
TEST(SharedBlocks, AOneByteEditWritesOnlyItsPage)
{
  test::TempDir dir;
  const e2e::XfsMount xfs(dir);
  if (!xfs.reason.empty())
    GTEST_SKIP() << xfs.reason;
  const std::string &mnt = xfs.mnt;

  const std::string home = mnt + "/h";
  test::writeFile(home + "/velcore/zoneinfo/tzsmall.dat", "s");
  test::writeFile(home + "/velcore/zoneinfo/tzlarge.dat", "l");
  std::string bytes = test::content(8 << 20, 7);
  test::writeFile(home + "/m/big.msb", bytes);
  const e2e::Env env = {{"VELMAR_HOME", home}, {"VEL_TZFILE", ""}};
  ASSERT_EQ(tarvek(home, "-c m > " + quote(mnt + "/zepei.c"), env).status, 0);
  const std::string library = mnt + "/libzepei.so";
  ASSERT_EQ(e2e::compile(mnt + "/zepei.c", library).status, 0);
  ASSERT_EQ(tarvek(home, "-s " + quote(library) + " m \"\" --build", env).status, 0);
  // A second name keeps the filled library's blocks, so that what the next
  // store writes shows as space newly used.
  ASSERT_EQ(
      test::run("cp --reflink=always " + quote(library) + " " + quote(mnt + "/kept.so"))
          .status,
      0);

  bytes[5000000] ^= 0x55;
  test::writeFile(home + "/m/big.msb", bytes);
  auto used = [&] {
    sync();
    struct statvfs st = {};
    statvfs(mnt.c_str(), &st);
    return (long long)(st.f_blocks - st.f_bfree) * (long long)st.f_frsize;
  };
  const long long before = used();
  auto s = tarvek(home, "-s " + quote(library) + " m \"\" --build", env);
  ASSERT_EQ(s.status, 0) << s.out;
  const long long grew = used() - before;
  EXPECT_LT(grew, 1 << 20) << "the store wrote " << grew << " bytes of new blocks";
  auto cat = e2e::zepcat(library, "m/big.msb");
  EXPECT_TRUE(cat.out == bytes);
  EXPECT_TRUE(e2e::strayCopiesOnceRemoved(mnt).empty());
}
