// Packing real files into real shared libraries: create phase, C compiler,
// store phase, and reading every file back through the dynamic loader.
#include "e2e.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

using e2e::quote;
using e2e::tarvek;

namespace
{
// Each test gets a fresh home tree to pack from and a separate output directory. The create and
// store phases are split into build() and store() so that a test can look at the unfilled library,
// or change the files or the library, between the two.
class Packing : public testing::Test
{
protected:
  test::TempDir home;
  test::TempDir out;
  // VELMAR_HOME points at the temporary home, so relative paths such as "m" name files the test
  // has written.
  e2e::Env env() const { return {{"VELMAR_HOME", home.str()}, {"VEL_TZFILE", ""}}; }
  // The sizes 300 and 900 come back in the listing that EveryFileReadsBackByNameWithEachCompiler
  // expects, so change them together.
  void timeZoneFiles()
  {
    test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", test::content(300, 1));
    test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", test::content(900, 2));
  }
  // Runs -c and compiles, without the store phase.
  std::string build(const std::string &paths)
  {
    // The ">" stays outside the quoting, so the shell sends the generated C source to zepei.c for
    // the compile step.
    auto c =
        tarvek(home.str(), "-c " + quote(paths) + " > " + quote(out / "zepei.c"), env());
    // EXPECT is used here because a fatal ASSERT needs a function returning void. After a failure
    // the path is still returned, and later steps of the calling test may fail too.
    EXPECT_EQ(c.status, 0) << c.out;
    auto b = e2e::compile(out / "zepei.c", out / "libzepei.so");
    EXPECT_EQ(b.status, 0) << b.err;
    return out / "libzepei.so";
  }
  test::Run store(const std::string &library, const std::string &paths)
  {
    return tarvek(home.str(), "-s " + quote(library) + " " + quote(paths), env());
  }
};
} // namespace

// Two files small enough to work out by hand fix the layout of the buffer, counted from the marker
// at B: marker 16 bytes, header 16, two records of 16 each, names 17 padded to 24, data 13 padded
// to 16 and 5 padded to 8. That gives 16 + 16 + 32 + 24 + 16 + 8 = 112 bytes, or 28 words of four
// bytes.
TEST_F(Packing, WorkedExampleByteForByte)
{
  timeZoneFiles();
  test::writeFile(home / "m/zz.msb", "ZZZZZ");
  test::writeFile(home / "m/a.msb", "aaaaaaaaaaaaa");
  const std::string library = build("m");
  const std::string before = test::readFile(library);
  auto s = store(library, "m");
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "\"m/a.msb\", size = 13\n"
                   "\"m/zz.msb\", size = 5\n"
                   "totalBytes = 112, arrSize = 28 File=2\n"
                   "totalBytes rsvd = 112, arrSize rsvd =28, Files rsvd = 2\n");
  const std::string after = test::readFile(library);
  // The store fills space that the compiled library already has, so the length must stay the same.
  // The substr comparisons below rely on it.
  ASSERT_EQ(after.size(), before.size());
  const size_t B = e2e::markerOffset(after);
  ASSERT_NE(B, std::string::npos);
  EXPECT_EQ(e2e::markerOffset(before), B);
  // words: VSNNUM, store version, NUMFILES, ARRSIZE, then the two records
  const uint32_t vsn = e2e::word(after, B + 16);
  // In a record the words are data offset, name offset, size and zero, with offsets counted from B
  // + 32, just past the header. For m/a.msb, 56 leads to B + 88 and 32 to B + 64; for m/zz.msb, 72
  // leads to B + 104 and 40 to B + 72.
  const std::vector<uint32_t> words = {vsn, vsn, 2, 28, 56, 32, 13, 0, 72, 40, 5, 0};
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(e2e::word(after, B + 16 + 4 * i), words[i]) << "word " << i;
  // The store version is zero until a store has run, which tells an unfilled library from a filled
  // one.
  EXPECT_EQ(e2e::word(before, B + 20), 0u);
  // The explicit length keeps the embedded NULs, which would otherwise end the string after the
  // first name. 8 + 9 bytes make 17.
  EXPECT_EQ(after.substr(B + 64, 17), std::string("m/a.msb\0m/zz.msb\0", 17));
  // The names end at B + 81, and zeros fill up to the next multiple of eight, B + 88, where the
  // data starts.
  EXPECT_EQ(after.substr(B + 81, 7), std::string(7, '\0'));
  EXPECT_EQ(after.substr(B + 88, 16), std::string("aaaaaaaaaaaaa\0\0\0", 16));
  EXPECT_EQ(after.substr(B + 104, 8), std::string("ZZZZZ\0\0\0", 8));
  // nothing outside the buffer changed
  EXPECT_EQ(after.substr(0, B + 20), before.substr(0, B + 20));
  EXPECT_EQ(after.substr(B + 112), before.substr(B + 112));
  // a second store writes the same bytes
  ASSERT_EQ(store(library, "m").status, 0);
  EXPECT_EQ(test::readFile(library), after);
}

TEST_F(Packing, HandWrittenSourceCompilesAgainstTheInstalledHeader)
{
  // The generated text for two files, written out by hand once.
  std::string text = test::readFile(TARVEK_TEST_DATA "/two_files_zepei.c");
  // Both placeholders are eight characters long, hence the 8. If one were absent from the
  // template, find would give npos and replace would throw, failing the test.
  text.replace(text.find("@NOTICE@"), 8, "/* hand-written */");
  text.replace(text.find("@VSNNUM@"), 8, "1");
  test::writeFile(out / "hand.c", text);
  for (const char *compiler : {"gcc", "clang"})
  {
    auto r = e2e::compile(out / "hand.c", out / "libhand.so", compiler, "-O2");
    EXPECT_EQ(r.status, 0) << compiler << "\n" << r.err;
    auto symbols = test::run("nm -D --defined-only " + quote(out / "libhand.so"));
    // " T " marks an exported function in the output of nm. The newline after the name makes the
    // match exact, so zepeiInitSrcOff cannot stand in for zepeiInit.
    for (const char *name : {"zepeiInit", "zepeiGetFileBuffer", "zepeiGetFileName",
                             "zepeiGetNumFiles", "zepeiInitSrcOff"})
      EXPECT_NE(symbols.out.find(std::string(" T ") + name + "\n"), std::string::npos)
          << compiler << " " << name;
  }
}

TEST_F(Packing, AnEmptyPathListStoresOnlyTheVersion)
{
  timeZoneFiles();
  const std::string library = build("");
  const std::string before = test::readFile(library);
  auto s = store(library, "");
  ASSERT_EQ(s.status, 0) << s.out;
  // Without files there remain the 16-byte marker and the four header words, 32 bytes or 8 words.
  EXPECT_EQ(s.out, "totalBytes = 32, arrSize = 8 File=0\n"
                   "totalBytes rsvd = 32, arrSize rsvd =8, Files rsvd = 0\n");
  const std::string after = test::readFile(library);
  const size_t B = e2e::markerOffset(after);
  ASSERT_NE(B, std::string::npos);
  EXPECT_EQ(e2e::word(after, B + 20), e2e::word(after, B + 16));
  EXPECT_EQ(after.substr(0, B + 20), before.substr(0, B + 20));
  // Together with the line above, this leaves the four bytes at B + 20, the store version, as the
  // one place that may differ.
  EXPECT_EQ(after.substr(B + 24), before.substr(B + 24));
}

TEST_F(Packing, EveryFileReadsBackByNameWithEachCompiler)
{
  timeZoneFiles();
  // The sizes cover empty files, two of them side by side, an odd length, and a length on an
  // alignment boundary next to one a byte past it (2048 and 2049). The names in a/ differ in case
  // and contain an underscore to pin down the sort order.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"rdbms/mesg/velus.msb", test::content(1000, 3)},
      {"rdbms/mesg/sub/deeper/x.msb", test::content(17, 4)},
      {"rdbms/mesg/empty.msb", ""},
      {"rdbms/mesg/other_empty.msb", ""},
      {"nls/data/block.nlb", test::content(2048, 5)},
      {"nls/data/block1.nlb", test::content(2049, 6)},
      {"nls/data/big.nlb", test::content(70000, 7)},
      {"a/a.msb", "lower a"},
      {"a/B.msb", "upper B"},
      {"a/Z_.msb", "upper Z"},
      {"a/_x.msb", "underscore"},
  };
  for (const auto &[name, bytes] : files)
    test::writeFile(home / name, bytes);
  const std::string paths = "rdbms/mesg nls/data a velcore/zoneinfo";
  for (const char *compiler : {"gcc", "clang"})
    for (const char *opt : {"-O0", "-O2"})
    {
      SCOPED_TRACE(std::string(compiler) + " " + opt);
      test::TempDir dir;
      const std::string library = e2e::pack(home.str(), paths, dir.str(), compiler, opt);
      auto list = e2e::zepcat(library, "-l");
      ASSERT_EQ(list.status, 0) << list.err;
      // The order is that of lower-cased names: "_" (0x5F) sorts before "a" (0x61), so _x comes
      // first and B falls between a and Z_. Plain byte order would give B, Z_, _x, a. Likewise "."
      // sorts before "1", which puts block.nlb ahead of block1.nlb.
      EXPECT_EQ(list.out,
                "10\ta/_x.msb\n7\ta/a.msb\n7\ta/B.msb\n7\ta/Z_.msb\n"
                "70000\tnls/data/big.nlb\n2048\tnls/data/block.nlb\n"
                "2049\tnls/data/block1.nlb\n0\trdbms/mesg/empty.msb\n"
                "0\trdbms/mesg/other_empty.msb\n17\trdbms/mesg/sub/deeper/x.msb\n"
                "1000\trdbms/mesg/velus.msb\n900\tvelcore/zoneinfo/tzlarge.dat\n"
                "300\tvelcore/zoneinfo/tzsmall.dat\n");
      for (const auto &[name, bytes] : files)
      {
        auto r = e2e::zepcat(library, quote(name));
        EXPECT_EQ(r.status, 0) << name << r.err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 70000 bytes of
        // content.
        EXPECT_TRUE(r.out == bytes) << name;
      }
      EXPECT_EQ(e2e::zepcat(library, "velcore/zoneinfo/tzlarge.dat").out,
                test::content(900, 2));
      EXPECT_EQ(e2e::zepcat(library, "A/b.MSB").out,
                "upper B"); // the look-up ignores case
      auto unknown = e2e::zepcat(library, "no/such.msb");
      EXPECT_EQ(unknown.status, 1);
      EXPECT_EQ(unknown.err, "zepcat: no/such.msb: not in the data library\n");
    }
}

TEST_F(Packing, ZepcatFailsClearlyOnAMissingOrUnfilledLibrary)
{
  timeZoneFiles();
  test::writeFile(home / "m/a.msb", "a");
  auto missing = e2e::zepcat(out / "nope.so", "-l");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("zepcat: "), std::string::npos);
  EXPECT_NE(missing.err.find("nope.so"), std::string::npos);
  const std::string library = build("m");
  // build() stops before the store phase, so this library loads but holds no files.
  auto unfilled = e2e::zepcat(library, "-l");
  EXPECT_EQ(unfilled.status, 1);
  EXPECT_NE(unfilled.err.find("never filled"), std::string::npos);
  auto bad = test::run(quote(e2e::zepcatBin) + " -l extra");
  // Wrong usage exits with 2, while a library or file that cannot be read exits with 1.
  EXPECT_EQ(bad.status, 2);
}

TEST_F(Packing, RefusedStoresLeaveTheLibraryUnchanged)
{
  timeZoneFiles();
  test::writeFile(home / "m/a.msb", test::content(13, 1));
  // With 16 bytes, m/b.msb fills its padded slot exactly, so growing it by one byte is enough to
  // overflow the buffer in a case below.
  test::writeFile(home / "m/b.msb", test::content(16, 2));
  const std::string library = build("m");
  const std::string pristine = test::readFile(library);
  const size_t B = e2e::markerOffset(pristine);
  ASSERT_NE(B, std::string::npos);

  // prepare may change the home tree as well as make a library, and undo must put the tree back,
  // because the cases share one home and one library.
  struct Case
  {
    const char *what;
    std::function<std::string()> prepare; // returns the library path to store into
    std::string paths;
    std::string stdoutStart;
    bool alsoOnStderr;
    std::function<void()> undo;
  };
  const std::string noMarker = out / "plain.bin";
  test::writeFile(noMarker, test::content(5000, 9));
  // The edit works on a copy of the pristine bytes, so the shared library itself stays untouched.
  auto copyWith = [&](const std::string &name, auto edit) {
    std::string bytes = pristine;
    edit(bytes);
    test::writeFile(out / name, bytes);
    return out / name;
  };
  // clang-format off
  const Case cases[] = {
      {"no marker", [&] { return noMarker; }, "m",
       "Error: marker not found in " + noMarker + "\nError: version mismatch actual=0 this=", false,
       [] {}},
      {"another version",
       [&] {
         // XOR with a nonzero value is sure to change the byte, whatever version the build
         // carries. The byte belongs to the version word at B + 16.
         return copyWith("other.so", [&](std::string &b) { b[B + 16] ^= 0x5a; });
       },
       "m", "Error: version mismatch actual=", false, [] {}},
      {"one file more", [&] { test::writeFile(home / "m/c.msb", "c"); return library; }, "m",
       "Error: Number of files computed during create phase does not match the one in store "
       "phase: reserved: 2 storing: 3\n",
       true, [&] { test::fs::remove(home / "m/c.msb"); }},
      {"one file fewer", [&] { return library; }, "m/a.msb",
       "Error: Number of files computed during create phase does not match the one in store "
       "phase: reserved: 2 storing: 1\n",
       true, [] {}},
      {"a file grown past its slack",
       [&] { test::writeFile(home / "m/b.msb", test::content(17, 2)); return library; }, "m",
       "Error: Insufficient space to store data: reserved: 28 storing: 113 ", true,
       [&] { test::writeFile(home / "m/b.msb", test::content(16, 2)); }},
      {"longer names",
       [&] {
         // The file count still matches, so the capacity check is what refuses this store: the
         // names now take 37 + 8 = 45 bytes where 16 were reserved.
         test::fs::rename(home / "m/a.msb", home / "m/a_much_longer_name_than_before.msb");
         return library;
       },
       "m", "Error: Insufficient space to store ", true,
       [&] { test::fs::rename(home / "m/a_much_longer_name_than_before.msb", home / "m/a.msb"); }},
      {"a buffer reaching past the end of the file",
       [&] {
         // The cut keeps the marker, header and record area but drops the rest of the 112-byte
         // buffer.
         test::writeFile(out / "short.so", pristine.substr(0, B + 64));
         return out / "short.so";
       },
       "m", "Error: The buffer of 28 words at ", false, [] {}},
      {"a missing library", [&] { return out / "missing.so"; }, "m",
       "Error: can't write to " + out / "missing.so" + "\nVEL-27300: open failed, ENOENT\n", false,
       [] {}},
      {"a directory", [&] { return out.str(); }, "m",
       "Error: " + out.str() + " is a directory, not a regular file\n", false, [] {}},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    // prepare has to run before the bytes are read, since it may create the target.
    const std::string target = c.prepare();
    const std::string before =
        test::fs::is_regular_file(target) ? test::readFile(target) : "";
    auto r = store(target, c.paths);
    EXPECT_EQ(r.status, 1) << c.what;
    // rfind with position 0 tests for a prefix, so a message may go on with details such as
    // version numbers.
    EXPECT_EQ(r.out.rfind(c.stdoutStart, 0), 0u) << c.what << "\n" << r.out;
    // Standard error repeats every line of standard output; the file-count
    // and capacity messages then name the sizes in a line of our own.
    EXPECT_EQ(r.err.rfind(r.out, 0), 0u) << c.what << "\n" << r.err;
    if (c.alsoOnStderr)
    {
      // The search starts where the copy of standard output ends, and a result equal to that
      // position means the extra line follows at once.
      EXPECT_EQ(r.err.find("tarvek: ", r.out.size()), r.out.size()) << c.what << "\n"
                                                                    << r.err;
    }
    if (test::fs::is_regular_file(target))
    {
      EXPECT_TRUE(test::readFile(target) == before) << c.what;
    }
    EXPECT_TRUE(e2e::strayCopies(out.str()).empty()) << c.what;
    // The checks in this loop are EXPECTs, so a failed one does not skip the undo and spoil the
    // cases after it.
    c.undo();
  }
  EXPECT_TRUE(test::readFile(library) == pristine);
  // A store that succeeds at the end shows that the undo steps restored the tree and that the
  // refusals left the library usable.
  EXPECT_EQ(store(library, "m").status, 0);
}

TEST_F(Packing, CreatePhaseRefusesFilesTheImageCannotHold)
{
  timeZoneFiles();
  test::writeFile(home / "m/a.msb", "a");
  // 0x80000000 is 2147483648, the smallest size that is refused.
  test::fs::resize_file(home / "m/a.msb", 0x80000000ull); // sparse: no disk used
  auto r = tarvek(home.str(), "-c m", env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Error: File m/a.msb has 2147483648 bytes; the image holds files below "
            "2147483648 bytes\n");
}

TEST_F(Packing, InjectedFaultsNeverEndWithSuccess)
{
  timeZoneFiles();
  test::writeFile(home / "m/a.msb", test::content(3000, 1));
  test::writeFile(home / "m/b.msb", test::content(10, 2));
  const std::string library = build("m");
  const std::string pristine = test::readFile(library);
  const std::string faultLib = TARVEK_FAULT_LIB;
  int injected = 0;
  for (const char *phase : {"-c m", "-s LIB m"})
    for (const char *family : {"alloc", "open", "read", "write", "seek"})
      for (int n = 1; n < 200; ++n)
      {
        // A run that gets through the store phase fills the library, so each run starts again from
        // the unfilled bytes.
        test::writeFile(library, pristine);
        std::string args = phase;
        if (args.find("LIB") != std::string::npos)
          args.replace(args.find("LIB"), 3, quote(library));
        // The local variable hides the member function of the same name, even in its own
        // initialiser, so the call needs this->.
        e2e::Env env = this->env();
        env["LD_LIBRARY_PATH"] = faultLib;
        env["ZEP_FAULT"] = std::string(family) + ":" + std::to_string(n);
        auto r = tarvek(home.str(), args, env);
        const std::string where =
            std::string(phase) + " " + family + ":" + std::to_string(n);
        if (r.err.find("zep: fault injected") == std::string::npos)
        {
          EXPECT_EQ(r.status, 0) << where << r.out;
          break; // no call number n in this family
        }
        ++injected;
        EXPECT_EQ(r.status, 1) << where << "\n" << r.out;
        EXPECT_NE(r.out.find("Error: "), std::string::npos) << where;
      }
  // If the fault library were not picked up, each loop would end at n = 1 with a successful run.
  // This count keeps such a test from passing.
  EXPECT_GT(injected, 10);
}

// A listing that fails part-way must not leave the rest of a directory out
// of the Catalog without a word: every mode stops with an error instead.
TEST_F(Packing, FailedDirectoryReadEndsTheRun)
{
  timeZoneFiles();
  test::writeFile(home / "m/a.msb", "a");
  test::writeFile(home / "m/s/b.msb", "b");
  for (const char *mode : {"-c", "-d"})
    for (int n = 1; n <= 2; ++n)
    {
      e2e::Env env = this->env();
      env["LD_LIBRARY_PATH"] = TARVEK_FAULT_LIB;
      env["ZEP_FAULT"] = "dirread:" + std::to_string(n);
      auto r = tarvek(home.str(), std::string(mode) + " m", env);
      const std::string where = std::string(mode) + " dirread:" + std::to_string(n);
      // Unlike the fault loop above, a run without an injected fault is an error here, as both
      // reads are expected to happen.
      ASSERT_NE(r.err.find("zep: fault injected"), std::string::npos) << where;
      EXPECT_EQ(r.status, 1) << where << r.out;
      // The text stops after "m", so it matches a message about m as well as one about m/s.
      EXPECT_NE(r.out.find("Error: Cannot read directory m"), std::string::npos)
          << where << r.out;
    }
}
