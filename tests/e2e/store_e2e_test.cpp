// The store as a whole-file replacement: whatever ends a store (a kill, an
// injected fault, a refused library, another store at the same time, output
// that cannot be written), the library is either as it was or wholly filled,
// and a process that has it loaded keeps reading what it read before.
#include "e2e.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using e2e::quote;
using e2e::strayCopies;
using e2e::tarvek;

namespace
{
// Starts tarvek -s in home without a shell, so that the time until a kill
// is the store's own; standard output goes to outFile.
pid_t startStore(const std::string &home, const std::string &library,
                 const std::string &paths, const std::string &outFile,
                 bool buildMode = false)
{
  const pid_t pid = fork();
  if (pid == 0)
  {
    if (chdir(home.c_str()) != 0)
      _exit(126);
    const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0)
      _exit(126);
    setenv("VELMAR_HOME", home.c_str(), 1);
    unsetenv("VEL_TZFILE");
    const rlimit noCore = {0, 0}; // SIGQUIT is among the signals sent
    setrlimit(RLIMIT_CORE, &noCore);
    if (buildMode)
      execl(e2e::tarvekBin.c_str(), "tarvek", "-s", library.c_str(), paths.c_str(), "",
            "--build", static_cast<char *>(nullptr));
    else
      execl(e2e::tarvekBin.c_str(), "tarvek", "-s", library.c_str(), paths.c_str(),
            static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

class Store : public e2e::HomeTest
{
protected:
  // Runs -c and compiles, without the store phase: the unfilled library.
  std::string build(const std::string &paths, const std::string &dir)
  {
    auto c =
        tarvek(home.str(), "-c " + quote(paths) + " > " + quote(out / "zepei.c"), env());
    EXPECT_EQ(c.status, 0) << c.out;
    const std::string library = dir + "/libzepei.so";
    auto b = e2e::compile(out / "zepei.c", library);
    EXPECT_EQ(b.status, 0) << b.err;
    return library;
  }
  test::Run store(const std::string &library, const std::string &paths,
                  const std::string &from = "")
  {
    e2e::Env e = env();
    if (!from.empty())
      e["VELMAR_HOME"] = from;
    return tarvek(from.empty() ? home.str() : from,
                  "-s " + quote(library) + " " + quote(paths), e);
  }
};
} // namespace

TEST_F(Store, KilledAtAnyMomentLeavesTheOriginalOrTheFilledLibrary)
{
  // A tree large enough that a store takes tens of milliseconds: copy,
  // search, contents, flush and rename all get their share of the kills.
  for (int i = 0; i < 64; ++i)
    test::writeFile(
        home / ("m/d" + std::to_string(i % 16) + "/f" + std::to_string(i) + ".msb"),
        test::content(32 * 1024 + size_t(i % 8), unsigned(i)));
  // By hand, and in the build's mode, which replaces the library by an
  // exchange of names and leaves the flush to the system.
  for (const bool buildMode : {false, true})
  {
    SCOPED_TRACE(buildMode ? "tarvek -s --build" : "tarvek -s");
    const std::string library = build("m", out.str());
    const std::string pristine = test::readFile(library);
    const std::string log = out / "store.out";

    // The fastest of three stores sets the time over which the kills are
    // spread, so that most of them land while a store runs.
    long long alone = 0;
    std::string filled;
    for (int run = 0; run < 3; ++run)
    {
      test::writeFile(library, pristine);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(e2e::waitFor(startStore(home.str(), library, "m", log, buildMode)), 0)
          << test::readFile(log);
      const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      alone = run == 0 ? took : std::min(alone, took);
      filled = test::readFile(library);
    }
    ASSERT_NE(filled, pristine);
    test::writeFile(library, pristine);

    struct Outcome
    {
      int original = 0, complete = 0, other = 0, signalled = 0, strays = 0;
    };
    auto interrupt = [&](const std::vector<int> &signals, int times) {
      Outcome o;
      for (int i = 0; i < times; ++i)
      {
        const int signal = signals[size_t(i) % signals.size()];
        const pid_t pid = startStore(home.str(), library, "m", log, buildMode);
        // Spread over the whole run, from the start of the process to its end.
        std::this_thread::sleep_for(std::chrono::microseconds(alone * i / times));
        kill(pid, signal);
        if (e2e::waitFor(pid) == 128 + signal)
          ++o.signalled;
        const std::string now = test::readFile(library);
        if (now == pristine)
          ++o.original;
        else if (now == filled)
          ++o.complete;
        else
          ++o.other;
        if (now != pristine)
          test::writeFile(library, pristine);
        for (const auto &name : strayCopies(out.str()))
        {
          ++o.strays;
          test::fs::remove(out / name);
        }
      }
      return o;
    };

    const int kills = 60;
    const Outcome k = interrupt({SIGKILL}, kills);
    std::printf(
        "store of %lld us killed %d times out of %d: %d original, %d filled, %d other, "
        "%d stray copies\n",
        alone, k.signalled, kills, k.original, k.complete, k.other, k.strays);
    EXPECT_EQ(k.other, 0);
    EXPECT_EQ(k.original + k.complete, kills);
    EXPECT_GE(k.signalled, kills / 3);
    EXPECT_GT(k.original, 0);

    // A signal that can be caught (Ctrl-C, a terminated build) also takes the
    // copy away.
    const int stops = 28;
    const Outcome t =
        interrupt({SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}, stops);
    EXPECT_EQ(t.other, 0);
    EXPECT_EQ(t.original + t.complete, stops);
    EXPECT_GE(t.signalled, 1);
    EXPECT_EQ(t.strays, 0);

    ASSERT_EQ(store(library, "m").status, 0);
    EXPECT_TRUE(test::readFile(library) == filled);
    EXPECT_TRUE(strayCopies(out.str()).empty());
  }
}

TEST_F(Store, TwoStoresAtOnceLeaveOneWholeResult)
{
  // Two homes with the same names and different sizes and contents: the
  // layouts differ, so a mix of both, or one store's bytes left under the
  // other's, would show.
  test::TempDir other;
  test::writeFile(other / "velcore/zoneinfo/tzsmall.dat", test::content(300, 5));
  test::writeFile(other / "velcore/zoneinfo/tzlarge.dat", test::content(700, 6));
  for (int i = 0; i < 8; ++i)
  {
    const std::string name = "m/f" + std::to_string(i) + ".msb";
    test::writeFile(home / name, test::content(256 * 1024 + size_t(i), unsigned(i)));
    test::writeFile(other / name,
                    test::content(100 * 1024 + size_t(3 * i), unsigned(i + 50)));
  }
  const std::string library = build("m", out.str());
  const std::string pristine = test::readFile(library);
  ASSERT_EQ(store(library, "m").status, 0);
  const std::string first = test::readFile(library);
  test::writeFile(library, pristine);
  ASSERT_EQ(store(library, "m", other.str()).status, 0);
  const std::string second = test::readFile(library);
  ASSERT_NE(first, second);
  // Each store over the other's result gives what it gives alone.
  ASSERT_EQ(store(library, "m").status, 0);
  EXPECT_TRUE(test::readFile(library) == first);

  int endedFirst = 0, endedSecond = 0;
  for (int round = 0; round < 6; ++round)
  {
    test::writeFile(library, pristine);
    const pid_t a = startStore(home.str(), library, "m", out / "a.out");
    const pid_t b = startStore(other.str(), library, "m", out / "b.out");
    // The store that replaces the library second finds it replaced since it
    // copied it, and keeps the other's result rather than overwrite it.
    const int statusA = e2e::waitFor(a), statusB = e2e::waitFor(b);
    const std::string outA = test::readFile(out / "a.out"),
                      outB = test::readFile(out / "b.out");
    for (const auto &[status, text] :
         {std::pair{statusA, outA}, std::pair{statusB, outB}})
      EXPECT_TRUE(status == 0 ||
                  (status == 1 && text.find("was replaced while it was being stored") !=
                                      std::string::npos))
          << text;
    EXPECT_TRUE(statusA == 0 || statusB == 0);
    const std::string now = test::readFile(library);
    endedFirst += now == first;
    endedSecond += now == second;
    EXPECT_TRUE(now == first || now == second) << "round " << round;
    if (statusA != statusB)
    {
      EXPECT_TRUE(now == (statusA == 0 ? first : second)) << "round " << round;
    }
    EXPECT_TRUE(strayCopies(out.str()).empty());
  }
  EXPECT_EQ(endedFirst + endedSecond, 6);
}

TEST_F(Store, ALoadedLibraryKeepsItsContentsWhileAStoreReplacesIt)
{
  for (int i = 0; i < 6; ++i)
    test::writeFile(home / ("m/f" + std::to_string(i) + ".msb"),
                    test::content(20000 + size_t(i), unsigned(i)));
  test::TempDir libDir;
  const std::string library = e2e::pack(home.str(), "m", libDir.str());

  const pid_t reader = fork();
  if (reader == 0)
  {
    const int fd = open((out / "reader.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0)
      _exit(126);
    execl(TARVEK_LOADED_READER, "loaded_reader", library.c_str(), (out / "ready").c_str(),
          (out / "go").c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int early = -1;
  for (int waited = 0; !test::fs::exists(out / "ready") && waited < 20000; ++waited)
  {
    int rc = 0;
    if (waitpid(reader, &rc, WNOHANG) == reader)
    {
      early = rc;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(test::fs::exists(out / "ready")) << "reader ended early: " << early;

  // New contents of the same sizes: the store fills the same layout.
  for (int i = 0; i < 6; ++i)
    test::writeFile(home / ("m/f" + std::to_string(i) + ".msb"),
                    test::content(20000 + size_t(i), unsigned(i + 100)));
  auto s = store(library, "m");
  EXPECT_EQ(s.status, 0) << s.out;
  test::writeFile(out / "go", "");
  EXPECT_EQ(e2e::waitFor(reader), 0);
  EXPECT_EQ(test::readFile(out / "reader.out"), "same 6\n");

  // A new reader sees the new contents.
  auto cat = e2e::zepcat(library, "m/f3.msb");
  EXPECT_EQ(cat.status, 0);
  EXPECT_TRUE(cat.out == test::content(20003, 103));
}

TEST_F(Store, InjectedFaultsLeaveTheOriginalAndNoCopy)
{
  // Nine files, the first spanning several blocks: a read that fails in the
  // middle of a file, or any later failure, must not leave a library that
  // looks filled, such as one holding nine empty files that zepcat accepts.
  test::writeFile(home / "m/a.msb", test::content(5000, 1));
  for (int i = 0; i < 8; ++i)
    test::writeFile(home / ("m/f" + std::to_string(i) + ".msb"),
                    test::content(10 + size_t(i), unsigned(i)));
  const std::string library = build("m", out.str());
  const std::string pristine = test::readFile(library);
  ASSERT_EQ(store(library, "m").status, 0);
  const std::string filled = test::readFile(library);
  e2e::Env faulty = env();
  faulty["LD_LIBRARY_PATH"] = TARVEK_FAULT_LIB;
  int injected = 0;
  for (const char *family :
       {"alloc", "open", "read", "write", "seek", "diropen", "dirread"})
    for (int n = 1; n < 300; ++n)
    {
      test::writeFile(library, pristine);
      faulty["ZEP_FAULT"] = std::string(family) + ":" + std::to_string(n);
      auto r = tarvek(home.str(), "-s " + quote(library) + " m", faulty);
      const std::string where = std::string(family) + ":" + std::to_string(n);
      if (r.err.find("zep: fault injected") == std::string::npos)
      {
        EXPECT_EQ(r.status, 0) << where << r.out;
        break; // no call number n in this family
      }
      ++injected;
      if (r.status == 0)
      {
        // A failed read at the very end of a directory listing loses
        // nothing: the walk goes on, and the store is whole.
        EXPECT_EQ(std::string(family), "dirread") << where;
        EXPECT_TRUE(test::readFile(library) == filled) << where;
        continue;
      }
      EXPECT_EQ(r.status, 1) << where << "\n" << r.out;
      EXPECT_NE(r.out.find("Error: "), std::string::npos) << where;
      EXPECT_TRUE(test::readFile(library) == pristine) << where;
      EXPECT_TRUE(strayCopies(out.str()).empty()) << where;
      auto list = e2e::zepcat(library, "-l");
      EXPECT_EQ(list.status, 1) << where << "\n" << list.out;
      EXPECT_EQ(list.out, "") << where;
    }
  EXPECT_GT(injected, 30);
}

TEST_F(Store, OnlyARegularLibraryIsStoredAndNothingBlocks)
{
  test::writeFile(home / "m/a.msb", "a");
  const std::string library = build("m", out.str());
  ASSERT_EQ(mkfifo((out / "fifo.so").c_str(), 0644), 0);
  test::fs::create_symlink(out / "fifo.so", out / "link-to-fifo.so");
  test::fs::create_directory(out / "dir.so");
  struct Case
  {
    std::string path;
    const char *kind;
    // clang-format off
  } cases[] = {
      {out / "fifo.so", "a FIFO"},
      {out / "link-to-fifo.so", "a FIFO"},
      {"/dev/zero", "a character device"},
      {"/dev/null", "a character device"},
      {out / "dir.so", "a directory"},
  };
  // clang-format on
  // A store that blocked or read forever would be ended by timeout (124).
  for (const auto &c : cases)
  {
    auto t =
        test::run("cd " + quote(home.str()) + " && VELMAR_HOME=" + quote(home.str()) +
                  " timeout 20 " + quote(e2e::tarvekBin) + " -s " + quote(c.path) + " m");
    EXPECT_EQ(t.status, 1) << c.path;
    EXPECT_EQ(t.out, "Error: " + c.path + " is " + c.kind + ", not a regular file\n");
  }
  EXPECT_TRUE(strayCopies(out.str()).empty());
  EXPECT_EQ(store(library, "m").status, 0);
}

TEST_F(Store, ADataFileThatIsAFifoIsRefusedWithoutBlocking)
{
  test::writeFile(home / "m/a.msb", "a");
  test::writeFile(home / "m/b.msb", "b");
  const std::string library = build("m", out.str());
  const std::string pristine = test::readFile(library);
  test::fs::remove(home / "m/b.msb");
  ASSERT_EQ(mkfifo((home / "m/b.msb").c_str(), 0644), 0);
  auto t =
      test::run("cd " + quote(home.str()) + " && VELMAR_HOME=" + quote(home.str()) +
                " timeout 20 " + quote(e2e::tarvekBin) + " -s " + quote(library) + " m");
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out.rfind("Error: ", 0), 0u) << t.out;
  EXPECT_NE(t.out.find("m/b.msb"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("FIFO"), std::string::npos) << t.out;
  EXPECT_TRUE(test::readFile(library) == pristine);
  EXPECT_TRUE(strayCopies(out.str()).empty());
}

TEST_F(Store, ALibraryThatMayNotBeReplacedIsRefused)
{
  // Permissions bind only an unprivileged user: as root the store runs as
  // nobody.
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  auto as = [&](const std::string &command) {
    return root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " + command
                : command;
  };
  // nobody must reach the tool wherever the checkout lives (a private home
  // or a mktemp directory is closed to others): it runs a copy of the
  // installed tool, which finds its runtime beside it through its run path.
  test::TempDir tool;
  std::string tarvekBin = e2e::tarvekBin;
  if (root)
  {
    test::fs::create_directories(tool.path / "bin");
    test::fs::copy(e2e::stage + "/lib", tool.path / "lib",
                   test::fs::copy_options::recursive |
                       test::fs::copy_options::copy_symlinks);
    test::fs::copy_file(e2e::tarvekBin, tool.path / "bin/tarvek");
    test::fs::permissions(tool.str(), test::fs::perms(0755));
    tarvekBin = tool / "bin/tarvek";
  }
  test::writeFile(home / "m/a.msb", "aaa");
  test::TempDir locked, open;
  const std::string library = build("m", out.str());
  const std::string pristine = test::readFile(library);
  for (const auto &dir : {home.str(), locked.str(), open.str()})
    test::fs::permissions(dir, test::fs::perms(0755));
  test::writeFile(locked / "libzepei.so", pristine);
  test::writeFile(open / "libzepei.so", pristine);
  if (root)
  {
    ASSERT_EQ(chown((locked / "libzepei.so").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(open.str().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((open / "libzepei.so").c_str(), nobody, nobody), 0);
  }
  test::fs::permissions(locked.str(), test::fs::perms(0555));         // no new file here
  test::fs::permissions(open / "libzepei.so", test::fs::perms(0444)); // its owner said no

  struct Case
  {
    std::string library;
    std::string block;
    // clang-format off
  } cases[] = {
      {locked / "libzepei.so", "VEL-27300: create failed, EACCES\n"},
      {open / "libzepei.so", "VEL-27300: open failed, EACCES\n"},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    auto r =
        test::run("cd " + quote(home.str()) + " && VELMAR_HOME=" + quote(home.str()) +
                  " " + as(quote(tarvekBin) + " -s " + quote(c.library) + " m"));
    EXPECT_EQ(r.status, 1) << c.library;
    EXPECT_EQ(r.out.rfind("Error: can't write to " + c.library + "\n" + c.block, 0), 0u)
        << r.out;
    EXPECT_TRUE(test::readFile(c.library) == pristine);
    EXPECT_TRUE(strayCopies(test::fs::path(c.library).parent_path()).empty());
  }
  test::fs::permissions(locked.str(), test::fs::perms(0755));
}

TEST_F(Store, TheModeIsKeptAndALinkIsReplacedAtItsTarget)
{
  test::writeFile(home / "m/a.msb", "aaa");
  test::writeFile(home / "m/b.msb", test::content(3000, 4));
  test::TempDir real, links;
  const std::string library = build("m", real.str());
  const std::string pristine = test::readFile(library);
  ASSERT_EQ(store(library, "m").status, 0);
  const std::string filled = test::readFile(library);

  for (const unsigned mode : {0640u, 0755u, 0600u, 0711u})
  {
    test::writeFile(library, pristine);
    ASSERT_EQ(chmod(library.c_str(), mode), 0);
    ASSERT_EQ(store(library, "m").status, 0);
    struct stat st;
    ASSERT_EQ(stat(library.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(test::readFile(library) == filled);
  }

  // A link to a link to the library, relative and absolute.
  test::writeFile(library, pristine);
  const std::string target = "../" + real.path.filename().string() + "/libzepei.so";
  test::fs::create_symlink(target, links / "first.so");
  test::fs::create_symlink(links / "first.so", links / "second.so");
  ASSERT_EQ(store(links / "second.so", "m").status, 0);
  EXPECT_TRUE(test::fs::is_symlink(links / "second.so"));
  EXPECT_TRUE(test::fs::is_symlink(links / "first.so"));
  EXPECT_EQ(test::fs::read_symlink(links / "first.so").string(), target);
  EXPECT_TRUE(test::readFile(library) == filled);
  EXPECT_TRUE(strayCopies(real.str()).empty());
  EXPECT_TRUE(strayCopies(links.str()).empty());
}

TEST_F(Store, OutputThatCannotBeWrittenIsAFailure)
{
  test::writeFile(home / "m/a.msb", "aaa");
  const std::string library = build("m", out.str());
  const std::string pristine = test::readFile(library);
  struct Case
  {
    std::string words;
    std::string redirect;
    int status;
    std::string reason;
    // clang-format off
  } cases[] = {
      {"-c m", "> /dev/full", 1, "No space left on device"},
      {"-d m", "> /dev/full", 1, "No space left on device"},
      {"-s " + quote(library) + " m", "> /dev/full", 1, "No space left on device"},
      {"-v", "> /dev/full", 1, "No space left on device"},
      {"-t", "> /dev/full", 1, "No space left on device"},
      {"-d m", ">&-", 1, "Bad file descriptor"},
      {"-x", "> /dev/full", 255, "No space left on device"}, // the usage keeps its -1
  };
  // clang-format on
  for (const auto &c : cases)
  {
    auto r =
        test::run("cd " + quote(home.str()) + " && VELMAR_HOME=" + quote(home.str()) +
                  " " + quote(e2e::tarvekBin) + " " + c.words + " " + c.redirect);
    EXPECT_EQ(r.status, c.status) << c.words;
    EXPECT_NE(r.err.find("tarvek: cannot write standard output: " + c.reason + "\n"),
              std::string::npos)
        << c.words << ": " << r.err;
  }
  // The store's log did not reach its file: the library stays as it was.
  EXPECT_TRUE(test::readFile(library) == pristine);
  EXPECT_TRUE(strayCopies(out.str()).empty());
}

// The test build of libzep runs a command once the copy of the library is
// made, before any data file is opened: the moment another build, or someone
// swapping files, can change the world under a running store.
namespace
{
e2e::Env withHook(e2e::Env env, const std::string &command)
{
  env["LD_LIBRARY_PATH"] = TARVEK_FAULT_LIB;
  env["ZEP_HOOK"] = "replace-begun:" + command;
  return env;
}
} // namespace

TEST_F(Store, ALibraryRebuiltDuringAStoreIsKept)
{
  test::writeFile(home / "m/a.msb", test::content(3000, 1));
  // By hand, and as a build step, which replaces the library another way.
  for (const std::string options : {"", " \"\" --build"})
  {
    const std::string library = build("m", out.str());
    const std::string rebuilt = test::readFile(library) + "rebuilt";
    test::writeFile(out / "rebuilt.so", rebuilt);
    auto r =
        tarvek(home.str(), "-s " + quote(library) + " m" + options,
               withHook(env(), "mv " + quote(out / "rebuilt.so") + " " + quote(library)));
    EXPECT_EQ(r.status, 1) << options << r.out << r.err;
    EXPECT_TRUE(
        r.out.ends_with("\nError: " + library +
                        " was replaced while it was being stored; the file now there "
                        "is kept as it is\n"))
        << r.out;
    EXPECT_TRUE(test::readFile(library) == rebuilt) << options;
    EXPECT_TRUE(strayCopies(out.str()).empty()) << options;
  }
}

TEST_F(Store, ADataFileSwappedDuringAStoreChangesNothing)
{
  test::writeFile(home / "m/a.msb", "a");
  const std::string b = home / "m/b.msb";
  const std::string bBytes = test::content(5000, 2);
  struct Case
  {
    const char *what;
    std::string swap; // shell command run in the middle of the store
    std::string message;
    // clang-format off
  } cases[] = {
      {"a FIFO", "rm " + quote(b) + " && mkfifo " + quote(b), "is a FIFO, not a regular file"},
      {"a link to /dev/null", "ln -sf /dev/null " + quote(b),
       "is a character device, not a regular file"},
      {"a longer file", "printf x >> " + quote(b),
       "changed while it was being stored (it had 5000 bytes)"},
      {"a shorter file", "truncate -s 4999 " + quote(b),
       "changed while it was being stored (it had 5000 bytes)"},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    test::fs::remove(b);
    test::writeFile(b, bBytes);
    const std::string library = build("m", out.str());
    const std::string pristine = test::readFile(library);
    // A store that blocked on the FIFO would be ended by timeout (124).
    auto r = tarvek(home.str(), "-s " + quote(library) + " m", withHook(env(), c.swap));
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\nError: m/b.msb " + c.message + "\n"))
        << c.what << r.out;
    EXPECT_TRUE(test::readFile(library) == pristine) << c.what;
    EXPECT_TRUE(strayCopies(out.str()).empty()) << c.what;
  }
}

// Two stores of one library in the build's mode: B reaches its exchange of
// names just after A has put its library in place, so B's exchange brings
// A's library under B's copy name, and a stop signal reaches B right then.
// B must look before anything removes that name: A's library is put back
// and kept, B's own copy goes, and no copy is left.
TEST_F(Store, AStopSignalAtTheExchangeNeverRemovesAnotherStoresLibrary)
{
  test::TempDir other;
  test::writeFile(other / "velcore/zoneinfo/tzsmall.dat", test::content(300, 5));
  test::writeFile(other / "velcore/zoneinfo/tzlarge.dat", test::content(700, 6));
  for (int i = 0; i < 4; ++i)
  {
    const std::string name = "m/f" + std::to_string(i) + ".msb";
    test::writeFile(home / name, test::content(40000 + size_t(i), unsigned(i)));
    test::writeFile(other / name, test::content(30000 + size_t(3 * i), unsigned(i + 50)));
  }
  const std::string library = build("m", out.str());
  const std::string pristine = test::readFile(library);
  ASSERT_EQ(store(library, "m", other.str()).status, 0);
  const std::string fromA = test::readFile(library);
  for (const int signal : {SIGTERM, SIGHUP, SIGUSR1})
  {
    SCOPED_TRACE(strsignal(signal));
    test::writeFile(library, pristine);
    const std::string storeA = "cd " + quote(other.str()) +
                               " && env -u ZEP_HOOK VELMAR_HOME=" + quote(other.str()) +
                               " " + quote(e2e::tarvekBin) + " -s " + quote(library) +
                               " m '' --build > " + quote(out / "a.out") +
                               "; echo $? > " + quote(out / "a.status");
    e2e::Env e = env();
    e["LD_LIBRARY_PATH"] = TARVEK_FAULT_LIB;
    e["ZEP_HOOK"] = "replace-exchanging:" + storeA + "\nreplace-exchanged:kill -" +
                    std::to_string(signal) + " $PPID";
    auto b = tarvek(home.str(), "-s " + quote(library) + " m '' --build", e);
    EXPECT_EQ(test::readFile(out / "a.status"), "0\n") << test::readFile(out / "a.out");
    EXPECT_EQ(b.status, 128 + signal) << b.out << b.err;
    EXPECT_TRUE(test::readFile(library) == fromA);
    EXPECT_TRUE(strayCopies(out.str()).empty());
  }
}

// The signals that stop a build, at each moment of the commit: before the
// names change the copy goes and the library stays as it was; once the new
// library is in place the store has done its work and says so (status 0).
// A failed write to a closed pipe or past the size limit is a failure like
// any other failed write: status 1, said on standard error, no copy left.
TEST_F(Store, EverySignalThatStopsAStoreLeavesNoCopyAndAnHonestStatus)
{
  // A log longer than a pipe holds, so that a reader that stops early
  // closes the pipe while the store still writes.
  const std::string longName(60, 'n');
  for (int i = 0; i < 1200; ++i)
    test::writeFile(home / ("m/d" + std::to_string(i % 10) + "/" + longName +
                            std::to_string(i) + ".msb"),
                    test::content(100 + size_t(i % 7), unsigned(i)));
  const std::string library = build("m", out.str());
  const std::string pristine = test::readFile(library);
  ASSERT_EQ(store(library, "m").status, 0);
  const std::string filled = test::readFile(library);

  struct Moment
  {
    const char *point;
    bool replaced; // the new library is in place when the signal comes
  } moments[] = {{"replace-begun", false}, {"replace-exchanged", true}};
  // The process that runs a hook's command ignores SIGINT and SIGQUIT while
  // it waits for it; the kill sweep above sends those two.
  for (const auto &m : moments)
    for (const int signal : {SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2})
      for (const std::string mode : {"", " '' --build"})
      {
        SCOPED_TRACE(std::string(m.point) + " " + strsignal(signal) + mode);
        test::writeFile(library, pristine);
        e2e::Env e = env();
        e["LD_LIBRARY_PATH"] = TARVEK_FAULT_LIB;
        e["ZEP_HOOK"] =
            std::string(m.point) + ":kill -" + std::to_string(signal) + " $PPID";
        auto r = tarvek(home.str(), "-s " + quote(library) + " m" + mode, e);
        EXPECT_EQ(r.status, m.replaced ? 0 : 128 + signal) << r.err;
        EXPECT_TRUE(test::readFile(library) == (m.replaced ? filled : pristine));
        EXPECT_TRUE(e2e::strayCopiesOnceRemoved(out.str()).empty());
      }

  struct Write
  {
    const char *what;
    std::string command;
    std::string said; // on standard error or standard output
    // clang-format off
  } writes[] = {
      {"a closed pipe",
       "set -o pipefail; " + quote(e2e::tarvekBin) + " -s " + quote(library) + " m | head -c 10",
       "tarvek: cannot write standard output: Broken pipe\n"},
      {"the file size limit",
       "ulimit -f " + std::to_string(pristine.size() / 1024 / 2) + "; " + quote(e2e::tarvekBin) +
           " -s " + quote(library) + " m",
       "Error: can't write to " + library + "\n"},
  };
  // clang-format on
  for (const auto &w : writes)
  {
    SCOPED_TRACE(w.what);
    test::writeFile(library, pristine);
    auto r = test::run("cd " + quote(home.str()) + " && export VELMAR_HOME=" +
                       quote(home.str()) + " && bash -c " + quote(w.command));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(w.said), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(test::readFile(library) == pristine);
    EXPECT_TRUE(strayCopies(out.str()).empty());
  }
}

// Copies that killed stores left are removed by the next store of the same
// library, never those of another library, never anything but a regular
// file, and never the copy of a store that is still running.
TEST_F(Store, StraysOfKilledStoresGoWithTheNextStoreButNoLiveCopyDoes)
{
  test::writeFile(home / "m/a.msb", test::content(3000, 1));
  const std::string library = build("m", out.str());
  const std::string pristine = test::readFile(library);
  const std::vector<std::string> strays = {".libzepei.so.tarvek-Ab12Cd",
                                           ".libzepei.so.tarvek-zzzzzz"};
  const std::vector<std::string> kept = {".libother.so.tarvek-Ab12Cd",
                                         ".libzepei.so.tarvek-toolong",
                                         "libzepei.so.tarvek-Ab12Cd"};
  for (const auto &name : strays)
    test::writeFile(out / name, pristine);
  for (const auto &name : kept)
    test::writeFile(out / name, "x");
  test::fs::create_directory(out / ".libzepei.so.tarvek-dir123");
  test::fs::create_symlink(out / "libzepei.so", out / ".libzepei.so.tarvek-link12");

  // The first store removes the strays before it makes its copy; a second
  // store that runs meanwhile removes nothing, the first one's copy least
  // of all.
  test::TempDir notes;
  const std::string before = notes / "before", after = notes / "after";
  auto r =
      tarvek(home.str(), "-s " + quote(library) + " m",
             withHook(env(), "ls -A " + quote(out.str()) + " > " + quote(before) +
                                 " && env -u ZEP_HOOK " + quote(e2e::tarvekBin) + " -s " +
                                 quote(library) + " m > /dev/null && ls -A " +
                                 quote(out.str()) + " > " + quote(after)));
  EXPECT_EQ(r.status, 1) << r.out; // the other store replaced the library meanwhile
  const std::string seen = test::readFile(before);
  EXPECT_EQ(seen, test::readFile(after));
  for (const auto &name : strays)
    EXPECT_EQ(seen.find(name), std::string::npos) << seen;
  size_t copies = 0;
  for (size_t at = seen.find(".libzepei.so.tarvek-"); at != std::string::npos;
       at = seen.find(".libzepei.so.tarvek-", at + 1))
    ++copies;
  EXPECT_EQ(copies, 4u) << seen; // the running copy and the three that are no copies

  // Strays that a killed store leaves are removed by the next one.
  for (const auto &name : strays)
    test::writeFile(out / name, pristine);
  ASSERT_EQ(store(library, "m").status, 0);
  std::vector<std::string> left = strayCopies(out.str());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      ".libother.so.tarvek-Ab12Cd", ".libzepei.so.tarvek-dir123",
                      ".libzepei.so.tarvek-link12", ".libzepei.so.tarvek-toolong"}));
}
