// The store as a step that any build system can declare: -s --output fills a
// new file from the library, which it only reads, and --home runs a mode in
// the data home without a shell around it. The output is replaced as the
// library is by a plain store: old or new, never half, whatever ends the run.
#include "e2e.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using e2e::quote;
using e2e::strayCopies;
using e2e::tarvek;

namespace
{
struct Identity
{
  dev_t device = 0;
  ino_t number = 0;
  mode_t mode = 0;
  long long modified = 0;
};

Identity identityOf(const std::string &path)
{
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0)
    return {};
  return {st.st_dev, st.st_ino, st.st_mode & 07777,
          (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
}

// Starts tarvek -s LIB m "" --output=OUT [--build] from dir, without a shell
// and without VELMAR_HOME: --home names the data home.
pid_t startStore(const std::string &dir, const std::string &home,
                 const std::string &library, const std::string &output, bool buildMode)
{
  const pid_t pid = fork();
  if (pid == 0)
  {
    const int null = open("/dev/null", O_WRONLY);
    if (chdir(dir.c_str()) != 0 || null < 0 || dup2(null, 1) < 0)
      _exit(126);
    unsetenv("VELMAR_HOME");
    unsetenv("VEL_TZFILE");
    const std::string homeWord = "--home=" + home, outWord = "--output=" + output;
    std::vector<const char *> args = {
        "tarvek", "-s", library.c_str(), "m", "", homeWord.c_str(), outWord.c_str()};
    if (buildMode)
      args.push_back("--build");
    args.push_back(nullptr);
    execv(e2e::tarvekBin.c_str(), const_cast<char *const *>(args.data()));
    _exit(127);
  }
  return pid;
}

class Output : public e2e::HomeTest
{
protected:
  // -c and the compile, run from out with --home and no VELMAR_HOME: the
  // unfilled library, out/libzepei.so.
  std::string unfilled(const std::string &paths = "m")
  {
    auto c = tarvek(out.str(),
                    "-c " + quote(paths) + " \"\" zepei --home=" + quote(home.str()) +
                        " > zepei.c",
                    noHome());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    const std::string library = out / "libzepei.so";
    auto b = e2e::compile(out / "zepei.c", library);
    EXPECT_EQ(b.status, 0) << b.err;
    return library;
  }
  static e2e::Env noHome() { return {{"VELMAR_HOME", ""}, {"VEL_TZFILE", ""}}; }
  // -s from out with relative names: the library, the output, the log.
  test::Run storeTo(const std::string &output, const std::string &more = "",
                    const std::string &paths = "m")
  {
    return tarvek(out.str(),
                  "-s libzepei.so " + quote(paths) + " \"\" --home=" + quote(home.str()) +
                      " --output=" + quote(output) + " " + more,
                  noHome());
  }
  test::Run compare(const std::string &library, const std::string &paths = "m")
  {
    return e2e::zepcat(library, "--compare " + quote(home.str()) + " " + quote(paths));
  }
};
} // namespace

TEST_F(Output, TheLibraryIsOnlyReadAndTheOutputReadsBack)
{
  test::writeFile(home / "m/a.msb", test::content(70000, 1));
  test::writeFile(home / "m/sub/b.msb", test::content(3000, 2));
  const std::string library = unfilled();
  // Read only: the store needs no right to write it.
  ASSERT_EQ(chmod(library.c_str(), 0555), 0);
  const std::string pristine = test::readFile(library);
  const Identity before = identityOf(library);

  struct Case
  {
    const char *what;
    const char *output; // relative to out
    const char *options;
    bool existing; // an older output is there first
    // clang-format off
  } const cases[] = {
      {"new output, by hand", "dir/libout.so", "", false},
      {"new output, build's mode", "dir/libbuilt.so", "--build", false},
      {"older output replaced, by hand", "dir/libout.so", "", true},
      {"older output replaced, build's mode", "dir/libbuilt.so", "--build", true},
      {"log to a file", "dir/liblogged.so", "--build --log=store.log", false},
  };
  // clang-format on
  test::fs::create_directories(out / "dir");
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string output = out / c.output;
    if (c.existing)
    {
      // The data changed since the older output was filled.
      test::writeFile(home / "m/a.msb", test::content(70000, 9));
      ASSERT_TRUE(test::fs::exists(output));
    }
    const Identity old = identityOf(output);
    auto s = storeTo(c.output, c.options);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_TRUE(test::readFile(library) == pristine);
    const Identity now = identityOf(library);
    EXPECT_EQ(now.number, before.number);
    EXPECT_EQ(now.modified, before.modified);
    auto cmp = compare(output);
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    // A new file in the output's place, with the library's mode.
    const Identity made = identityOf(output);
    EXPECT_NE(made.number, old.number);
    EXPECT_EQ(made.mode, c.existing ? old.mode : before.mode);
    EXPECT_TRUE(e2e::strayCopiesOnceRemoved(out / "dir").empty());
    EXPECT_TRUE(strayCopies(out.str()).empty());
  }
  // With --log the report is in the log, and nothing on standard output.
  const std::string log = test::readFile(out / "store.log");
  EXPECT_NE(log.find("\"m/a.msb\", size = 70000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("totalBytes rsvd = "), std::string::npos) << log;
}

TEST_F(Output, AFailedStoreLeavesTheOutputAsItWasAndSaysWhy)
{
  test::writeFile(home / "m/a.msb", "first");
  const std::string library = unfilled();
  const std::string pristine = test::readFile(library);
  ASSERT_EQ(storeTo("libout.so").status, 0);
  const std::string filled = test::readFile(out / "libout.so");

  // A directory that cannot be read fails the store even when it flushes,
  // and its message reaches standard error when the report goes to a log.
  test::fs::create_directories(home / "locked");
  ASSERT_EQ(chmod((home / "locked").c_str(), 0), 0);
  const bool root = geteuid() == 0;
  if (!root)
  {
    auto s = storeTo("libout.so", "--log=store.log", "m locked");
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("cannot be read"), std::string::npos) << s.err;
  }
  chmod((home / "locked").c_str(), 0755);

  struct Case
  {
    const char *what;
    std::string output, options, message;
    bool addFile = false; // more files than the library was compiled for
    // clang-format off
  } const cases[] = {
      {"no such directory for the output", "missing/libout.so", "", "can't write to"},
      {"the output is a directory", "dir", "", "can't write to"},
      {"no home", "libout.so", "--home=" + out / "nowhere", "Cannot enter the data home"},
      {"a file added", "libout.so", "", "Number of files computed", true},
  };
  // clang-format on
  test::fs::create_directories(out / "dir");
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    if (c.addFile)
      test::writeFile(home / "m/b.msb", "second");
    auto s = tarvek(out.str(),
                    "-s libzepei.so m \"\" --home=" + quote(home.str()) +
                        " --output=" + quote(c.output) + " " + c.options,
                    noHome());
    EXPECT_EQ(s.status, 1) << s.out << s.err;
    EXPECT_NE(s.out.find(c.message), std::string::npos) << s.out;
    EXPECT_TRUE(test::readFile(out / "libout.so") == filled);
    EXPECT_TRUE(test::readFile(library) == pristine);
    EXPECT_TRUE(strayCopies(out.str()).empty());
  }
}

TEST_F(Output, KilledAtAnyMomentLeavesTheOldOutputOrTheNewOne)
{
  for (int i = 0; i < 48; ++i)
    test::writeFile(home / ("m/f" + std::to_string(i) + ".msb"),
                    test::content(40 * 1024 + size_t(i), unsigned(i)));
  const std::string library = unfilled();
  const std::string pristine = test::readFile(library);
  for (const bool buildMode : {false, true})
  {
    SCOPED_TRACE(buildMode ? "--build" : "by hand");
    const std::string output = out / "libout.so";
    test::writeFile(output, "the older output");
    long long alone = 0;
    for (int run = 0; run < 3; ++run)
    {
      test::writeFile(output, "the older output");
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(e2e::waitFor(startStore(out.str(), home.str(), "libzepei.so", "libout.so",
                                        buildMode)),
                0);
      const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      alone = run == 0 ? took : std::min(alone, took);
    }
    const std::string filled = test::readFile(output);
    ASSERT_EQ(compare(output).status, 0);
    int old = 0, complete = 0, other = 0;
    const int kills = 40;
    for (int i = 0; i < kills; ++i)
    {
      test::writeFile(output, "the older output");
      const pid_t pid =
          startStore(out.str(), home.str(), "libzepei.so", "libout.so", buildMode);
      std::this_thread::sleep_for(std::chrono::microseconds(alone * i / kills));
      kill(pid, SIGKILL);
      e2e::waitFor(pid);
      const std::string now = test::readFile(output);
      (now == "the older output" ? old : now == filled ? complete : other) += 1;
      ASSERT_TRUE(test::readFile(library) == pristine);
      for (const auto &name : strayCopies(out.str()))
        test::fs::remove(out / name);
    }
    std::printf("store --output of %lld us killed %d times: %d old, %d new, %d other\n",
                alone, kills, old, complete, other);
    EXPECT_EQ(other, 0);
    EXPECT_GT(old, 0);
  }
}

TEST_F(Output, TheHomeOptionStandsForTheDirectoryAndTheVariable)
{
  test::writeFile(home / "m/a.msb", "alpha");
  test::writeFile(home / "m/b.msb", "beta");
  // Each mode with --home from elsewhere, without VELMAR_HOME, prints what it
  // prints when run in the home with the variable set.
  for (const char *words :
       {"-d \"m velcore/zoneinfo\" \"\"", "-c \"m velcore/zoneinfo\" \"\" zepei"})
  {
    SCOPED_TRACE(words);
    auto there = tarvek(home.str(), words, env());
    auto here =
        tarvek(out.str(), std::string(words) + " --home=" + quote(home.str()), noHome());
    EXPECT_EQ(here.status, 0) << here.out << here.err;
    EXPECT_EQ(here.out, there.out);
  }
  // The create step's file names are taken from where tarvek was started.
  test::fs::create_directories(out / "step");
  auto c = tarvek(out.str(),
                  "-c m \"\" zepei --home=" + quote(home.str()) +
                      " --source=step/z.c --unfilled=step/libz.so --depfile=step/z.d "
                      "--stamp=step/z.stamp",
                  noHome());
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_TRUE(test::fs::exists(out / "step/z.c"));
  EXPECT_TRUE(test::fs::exists(out / "step/z.stamp"));
  const std::string deps = test::readFile(out / "step/z.d");
  EXPECT_NE(deps.find(home.str() + "/m/a.msb"), std::string::npos) << deps;
  EXPECT_FALSE(test::fs::exists(home / "step"));
}

// On a file system that shares blocks (XFS made with reflink), the output is
// a clone of the library; in the build's mode an output filled from the same
// library is cloned instead, so that a one-byte edit writes about a page.
TEST(OutputSharedBlocks, TheOutputIsACloneAndAnEditWritesItsPageOnly)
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
  const e2e::Env env = {{"VELMAR_HOME", ""}, {"VEL_TZFILE", ""}};
  ASSERT_EQ(tarvek(mnt, "-c m \"\" zepei --home=h > zepei.c", env).status, 0);
  ASSERT_EQ(e2e::compile(mnt + "/zepei.c", mnt + "/libzepei.so").status, 0);
  auto used = [&] {
    sync();
    struct statvfs st = {};
    statvfs(mnt.c_str(), &st);
    return (long long)(st.f_blocks - st.f_bfree) * (long long)st.f_frsize;
  };
  auto store = [&] {
    return tarvek(mnt, "-s libzepei.so m \"\" --home=h --output=libout.so --build", env);
  };
  // The first output shares the library's code pages: what it adds is the
  // data, not a second library.
  long long before = used();
  auto s = store();
  ASSERT_EQ(s.status, 0) << s.out;
  const long long first = used() - before;
  EXPECT_LT(first, (8 << 20) + (1 << 20))
      << "the first output took " << first << " bytes";
  // A second name keeps the filled output's blocks, so that what the next
  // store writes shows as space newly used.
  ASSERT_EQ(test::run("cp --reflink=always " + quote(mnt + "/libout.so") + " " +
                      quote(mnt + "/kept.so"))
                .status,
            0);
  bytes[5000000] ^= 0x55;
  test::writeFile(home + "/m/big.msb", bytes);
  before = used();
  s = store();
  ASSERT_EQ(s.status, 0) << s.out;
  const long long edit = used() - before;
  std::printf("XFS: first output %lld bytes of new blocks, after a one-byte edit %lld\n",
              first, edit);
  EXPECT_LT(edit, 1 << 20) << "the store wrote " << edit << " bytes of new blocks";
  EXPECT_TRUE(e2e::zepcat(mnt + "/libout.so", "m/big.msb").out == bytes);
  EXPECT_TRUE(e2e::strayCopiesOnceRemoved(mnt).empty());
}
