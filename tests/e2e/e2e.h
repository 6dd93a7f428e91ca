/*
 * e2e.h - helpers of the end-to-end tests: run the installed tarvek and
 * zepcat, compile a generated source into a data library with a real C
 * compiler, and read the file buffer back out of a built library.
 */
#ifndef TARVEK_TESTS_E2E_H
#define TARVEK_TESTS_E2E_H

#include "support.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace e2e
{
using test::quote;

const std::string stage = TARVEK_STAGE;
const std::string tarvekBin = stage + "/bin/tarvek";
const std::string zepcatBin = stage + "/bin/zepcat";

// An XFS file system made with reflink, loop-mounted at dir/mnt for the
// life of the record. reason is empty when it is mounted; otherwise it says
// why not (not root, no loop device), and the test skips with it.
struct XfsMount
{
  std::string mnt;
  std::string reason;
  explicit XfsMount(const test::TempDir &dir) : mnt(dir / "mnt")
  {
    const std::string image = dir / "xfs.img";
    test::fs::create_directory(mnt);
    if (geteuid() != 0)
    {
      reason = "needs root to mount an XFS image by loop";
      return;
    }
    auto made =
        test::run("truncate -s 320M " + quote(image) + " && mkfs.xfs -q -m reflink=1 " +
                  quote(image) + " && mount -o loop " + quote(image) + " " + quote(mnt));
    if (made.status != 0)
      reason =
          "no XFS image could be made and mounted by loop here: " + made.out + made.err;
  }
  ~XfsMount()
  {
    if (reason.empty())
      test::run("umount " + quote(mnt));
  }
  XfsMount(const XfsMount &) = delete;
  XfsMount &operator=(const XfsMount &) = delete;
};

// The exit status of a child, or 128 + the signal that ended it.
inline int waitFor(pid_t pid)
{
  int rc = 0;
  while (waitpid(pid, &rc, 0) < 0 && errno == EINTR)
  {
  }
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

// "VAR=value" words for env(1); an empty value unsets the variable.
using Env = std::map<std::string, std::string>;

inline std::string envPrefix(const Env &env)
{
  std::string unset = "env";
  std::string set;
  for (const auto &[k, v] : env)
    if (v.empty())
      unset.append(" -u ").append(k);
    else // not " " + quote(...): "literal" + temporary string trips gcc 12's -Wrestrict
         // at -O2
      set.append(" ").append(quote(k + "=" + v));
  return unset + set + " ";
}

inline test::Run tarvek(const std::string &dir, const std::string &args,
                        const Env &env = {})
{
  return test::run("cd " + quote(dir) + " && " + envPrefix(env) + quote(tarvekBin) + " " +
                   args);
}

inline test::Run zepcat(const std::string &library, const std::string &args)
{
  return test::run(quote(zepcatBin) + " -L " + quote(library) + " " + args);
}

// Compiles a generated source into a shared library linked with libzep.
inline test::Run compile(const std::string &source, const std::string &library,
                         const std::string &compiler = "cc",
                         const std::string &optimisation = "-O2")
{
  return test::run(compiler + " " + optimisation + " -shared -fPIC -I " +
                   quote(stage + "/include") + " " + quote(source) + " -L " +
                   quote(stage + "/lib") + " -lzep -o " + quote(library));
}

// Runs -c in home, compiles, runs -s: the built library's path. Every step
// must succeed.
inline std::string pack(const std::string &home, const std::string &paths,
                        const std::string &outDir, const std::string &compiler = "cc",
                        const std::string &optimisation = "-O2",
                        test::Run *storeRun = nullptr)
{
  const Env env = {{"VELMAR_HOME", home}, {"VEL_TZFILE", ""}};
  auto c = tarvek(home, "-c " + quote(paths) + " > " + quote(outDir + "/zepei.c"), env);
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  const std::string library = outDir + "/libzepei.so";
  auto b = compile(outDir + "/zepei.c", library, compiler, optimisation);
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  auto s = tarvek(home, "-s " + quote(library) + " " + quote(paths), env);
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  if (storeRun)
    *storeRun = s;
  return library;
}

// The offset of the first marker in the bytes, or npos.
inline size_t markerOffset(const std::string &bytes)
{
  const unsigned char m[16] = {0xdd, 0xde, 0xc6, 0x97, 0xac, 0xd7, 0xe8, 0xae,
                               0x00, 0x00, 0xa8, 0xed, 0x01, 0x00, 0x00, 0x00};
  return bytes.find(std::string(reinterpret_cast<const char *>(m), 16));
}

// Changes byte `at` of the packed name `name` in the filled library, in
// place: a library holding a name no store would pack. False when the name
// is not in it.
inline bool patchPackedName(const std::string &library, const std::string &name,
                            size_t at, char byte)
{
  std::string bytes = test::readFile(library);
  const size_t found = bytes.find(name + '\0');
  if (found == std::string::npos)
    return false;
  bytes[found + at] = byte;
  test::writeFile(library, bytes);
  return true;
}

inline uint32_t word(const std::string &bytes, size_t at)
{
  uint32_t w;
  std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

// The copies beside a library, ".<name>.tarvek-XXXXXX", that a store made
// and did not remove.
inline std::vector<std::string> strayCopies(const std::string &dir)
{
  std::vector<std::string> found;
  for (const auto &e : test::fs::directory_iterator(dir))
  {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' && name.find(".tarvek-") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

// The same once the removals that a store in the build's mode leaves to a
// process of its own (the old library, when it is large) have had time to
// end: waits up to ten seconds for the copies to go.
inline std::vector<std::string> strayCopiesOnceRemoved(const std::string &dir)
{
  std::vector<std::string> found = strayCopies(dir);
  for (int i = 0; i < 100 && !found.empty(); ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = strayCopies(dir);
  }
  return found;
}

// A data home holding the two time-zone files, and a directory for what a
// test builds; both phases run in the home.
class HomeTest : public testing::Test
{
protected:
  test::TempDir home;
  test::TempDir out;
  Env env() const { return {{"VELMAR_HOME", home.str()}, {"VEL_TZFILE", ""}}; }
  void SetUp() override
  {
    test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", test::content(300, 1));
    test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", test::content(900, 2));
  }
};

} // namespace e2e

#endif
