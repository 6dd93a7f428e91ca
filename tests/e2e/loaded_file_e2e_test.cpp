// The file a loading open checks is the file it loads and the file its
// handle answers from: the default library found along LD_LIBRARY_PATH with
// its substitutions, a path switched between a sound and a refused library
// while a reader opens it, and a library replaced by rename while a handle on
// the old one is still open. The handle calls run in this process.
#include "e2e.h"

#include <zep.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

using e2e::quote;

namespace
{

// A filled library whose m/a.msb holds `text`, packed in its own home.
struct Library
{
  test::TempDir home;
  test::TempDir out;
  std::string path;

  explicit Library(const std::string &text, size_t padding = 20000)
  {
    test::writeFile(home / "m/a.msb", text);
    test::writeFile(home / "m/pad.msb", test::content(padding, 7));
    test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", "small");
    test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", "large");
    path = e2e::pack(home.str(), "m", out.str());
  }
};

std::string find(const zepLib *lib, const char *name)
{
  ub4 size = 0;
  const ub1 *data = zepLibFind(lib, name, &size);
  return data ? std::string(reinterpret_cast<const char *>(data), size) : "<null>";
}

void copyFile(const std::string &from, const std::string &to)
{
  const test::Run cp = test::run("cp " + quote(from) + " " + quote(to));
  ASSERT_EQ(cp.status, 0) << cp.err;
}

// Sets LD_LIBRARY_PATH for one scope, and puts the old value back.
struct LibraryPath
{
  std::string old;
  bool had;
  explicit LibraryPath(const std::string &value)
  {
    const char *was = std::getenv("LD_LIBRARY_PATH");
    had = was != nullptr;
    old = was ? was : "";
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
  }
  ~LibraryPath()
  {
    if (had)
      setenv("LD_LIBRARY_PATH", old.c_str(), 1);
    else
      unsetenv("LD_LIBRARY_PATH");
  }
  LibraryPath(const LibraryPath &) = delete;
  LibraryPath &operator=(const LibraryPath &) = delete;
};

// $ORIGIN followed by enough ".." to reach the root from any program's
// directory, so that an absolute directory can be named through it.
std::string fromOrigin(const std::string &token, const std::string &absolute)
{
  std::string up = token;
  for (int i = 0; i < 64; ++i)
    up += "/..";
  return up + absolute;
}

} // namespace

TEST(LibraryPathSubstitutions, TheDefaultLibraryIsFoundWithoutHanging)
{
  Library lib("found");
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  struct Case
  {
    const char *what;
    std::string dir;   // where the library lies, under the case's directory
    std::string entry; // LD_LIBRARY_PATH, with @ for the case's directory
  };
  const std::vector<Case> cases = {
      {"$ORIGIN", "lib", fromOrigin("$ORIGIN", "@/lib")},
      {"${ORIGIN}", "lib", fromOrigin("${ORIGIN}", "@/lib")},
      {"$ORIGIN twice", "lib",
       fromOrigin("$ORIGIN", "@/nothing") + ":" + fromOrigin("${ORIGIN}", "@/lib")},
      {"$LIB passed over", "lib", "@/$LIB:" + fromOrigin("$ORIGIN", "@/lib")},
      {"$PLATFORM", machine.machine, "@/$PLATFORM"},
      {"${PLATFORM}", machine.machine, "@/${PLATFORM}"},
      {"unknown $NAME kept", "$NAME", "@/$NAME"},
      {"unclosed brace kept", "${ORIGIN", "@/${ORIGIN"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    test::TempDir where;
    ASSERT_EQ(test::run("mkdir -p " + quote(where / c.dir)).status, 0);
    copyFile(lib.path, where / c.dir + "/libzepei.so");
    std::string entry = c.entry;
    for (size_t at; (at = entry.find('@')) != std::string::npos;)
      entry.replace(at, 1, where.str());
    LibraryPath path(entry);
    char msg[512] = {0};
    zepLib *h = nullptr;
    ASSERT_EQ(zepLibOpen(nullptr, nullptr, &h, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(find(h, "m/a.msb"), "found");
    zepLibClose(h);
    ASSERT_EQ(zepLibMap(nullptr, nullptr, &h, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(find(h, "m/a.msb"), "found");
    zepLibClose(h);
  }
}

// The tools, copied beside a lib/ directory that LD_LIBRARY_PATH names
// through $ORIGIN: both finish and read the library found there.
TEST(LibraryPathSubstitutions, TheToolsFindTheLibraryBesideThemselves)
{
  Library lib("beside");
  test::TempDir where;
  ASSERT_EQ(test::run("mkdir -p " + quote(where / "bin/lib")).status, 0);
  copyFile(e2e::zepcatBin, where / "bin/zepcat");
  copyFile(e2e::tarvekBin, where / "bin/tarvek");
  ASSERT_EQ(test::run("cp -P " + quote(e2e::stage) + "/lib/libzep.so* " +
                      quote(where / "bin/lib"))
                .status,
            0);
  copyFile(lib.path, where / "bin/lib/libzepei.so");
  for (const char *token : {"$ORIGIN", "${ORIGIN}"})
  {
    SCOPED_TRACE(token);
    const std::string env =
        "env -u VELMAR_HOME LD_LIBRARY_PATH=" + quote(std::string(token) + "/lib");
    const test::Run list =
        test::run(env + " timeout 30 " + quote(where / "bin/zepcat") + " -l");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("m/a.msb"), std::string::npos) << list.out;
    const test::Run check =
        test::run(env + " timeout 30 " + quote(where / "bin/zepcat") + " -k");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const test::Run version =
        test::run(env + " timeout 30 " + quote(where / "bin/tarvek") + " -v");
    EXPECT_NE(version.status, 124) << "tarvek -v hung";
  }
}

// A path switched again and again between a sound library and one the check
// refuses (cut short: the loader itself would die of it) while a child
// process opens it for a few seconds: every open gives the sound bytes or a
// refusal, and the child never dies of a signal.
TEST(CheckedFileIsLoaded, ALinkFlippedDuringOpensNeverLoadsTheRefusedFile)
{
  Library sound("sound", 400000);
  test::TempDir where;
  const std::string good = where / "good.so", cut = where / "cut.so",
                    link = where / "libzepei.so";
  copyFile(sound.path, good);
  copyFile(sound.path, cut);
  ASSERT_EQ(test::run("truncate -s 8000 " + quote(cut)).status, 0);
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  // Opens go on for a few seconds: the switch has to fall between the check
  // and the load, which a few hundred opens do not always see.
  const auto opening = std::chrono::seconds(3);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    int loaded = 0;
    const auto stop = std::chrono::steady_clock::now() + opening;
    while (std::chrono::steady_clock::now() < stop)
    {
      char msg[512];
      zepLib *h = nullptr;
      if (zepLibOpen(link.c_str(), nullptr, &h, msg, sizeof msg) == 0)
      {
        if (find(h, "m/a.msb") != "sound")
          _exit(3);
        ++loaded;
        zepLibClose(h);
      }
    }
    _exit(loaded > 0 ? 0 : 4);
  }
  const std::string tmp = where / "flip";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0, flips = 0;
  while (waitpid(child, &status, WNOHANG) == 0)
  {
    if (std::chrono::steady_clock::now() > until)
    {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the reader did not finish";
    }
    unlink(tmp.c_str());
    if (symlink(flips++ % 2 ? good.c_str() : cut.c_str(), tmp.c_str()) == 0)
      rename(tmp.c_str(), link.c_str());
  }
  EXPECT_TRUE(WIFEXITED(status))
      << "killed by signal " << WTERMSIG(status) << " after " << flips << " flips";
  if (WIFEXITED(status))
  {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Open P, replace P by rename as a store does, open P again with the first
// handle still open: the second handle reads the new file, the first the old.
TEST(CheckedFileIsLoaded, ALibraryReplacedWhileAHandleIsOpenIsReadAnew)
{
  Library first("first file");
  struct Case
  {
    const char *what;
    std::string text;
    size_t padding;
  };
  const std::vector<Case> cases = {{"same size", "other file", 20000},
                                   {"other size", "another, longer file", 31000}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Library second(c.text, c.padding);
    test::TempDir where;
    const std::string p = where / "libzepei.so";
    copyFile(first.path, p);
    char msg[512] = {0};
    zepLib *old = nullptr, *now = nullptr;
    ASSERT_EQ(zepLibOpen(p.c_str(), nullptr, &old, msg, sizeof msg), 0) << msg;
    copyFile(second.path, p + ".new");
    ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
    ASSERT_EQ(zepLibOpen(p.c_str(), nullptr, &now, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(find(now, "m/a.msb"), c.text);
    EXPECT_EQ(find(old, "m/a.msb"), "first file");
    ASSERT_EQ(zepDataOpen(p.c_str(), nullptr, msg, sizeof msg), 0) << msg;
    ub4 size = 0;
    const ub1 *data = zepDataFind("m/a.msb", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), c.text);
    zepLibClose(now);
    zepLibClose(old);
  }
}
