// zepcat -x under attack and under failure: a directory below DIR swapped
// for a link to another directory while -x writes never sends a file out of
// DIR, and a write that fails leaves no temporary file behind.
#include "e2e.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>

namespace
{
using test::quote;
namespace fs = test::fs;

void timeZoneFiles(const test::TempDir &home)
{
  test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", "small");
  test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", "large");
}

size_t regularFilesBelow(const fs::path &dir)
{
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    n += it->is_regular_file(ec) && !it->is_symlink(ec) ? 1 : 0;
  return n;
}

// The names of files whose name says they are a writer's temporary.
std::string temporariesBelow(const fs::path &dir)
{
  std::string found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename().string().find(".tarvek-") != std::string::npos)
      found += it->path().string() + "\n";
  return found;
}
} // namespace

// While -x runs, DIR/m/d and a link to a directory outside DIR exchange
// their names again and again (one atomic rename, so m/d is always one or
// the other). Whatever the timing, nothing may appear outside DIR: each file
// lands in the real directory, under either of its names, or is refused
// because m/d was a link when -x reached it.
TEST(ExtractRace, ADirectorySwappedForALinkNeverLeadsOutOfDir)
{
  test::TempDir home, out;
  timeZoneFiles(home);
  const int filesPerRound = 300;
  for (int i = 0; i < filesPerRound; ++i)
    test::writeFile(home / ("m/d/e/f" + std::to_string(i) + ".msb"), std::to_string(i));
  const std::string library = e2e::pack(home.str(), "m", out.str());

#ifdef TARVEK_SANITIZED
  const int rounds = 8;
#else
  const int rounds = 30;
#endif
  size_t outside = 0, refused = 0, written = 0, swaps = 0;
  for (int round = 0; round < rounds; ++round)
  {
    test::TempDir dest, elsewhere;
    fs::create_directories(dest / "x/m/d");
    fs::create_directories(elsewhere / "e");
    fs::create_directory_symlink(elsewhere.path, dest / "x/m/link");
    const std::string m = dest / "x/m";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const int at = open(m.c_str(), O_RDONLY | O_DIRECTORY);
      while (!stop.load())
        if (renameat2(at, "d", at, "link", RENAME_EXCHANGE) == 0)
          ++swaps;
      close(at);
    });
    auto x = e2e::zepcat(library, "-x " + quote(dest / "x"));
    stop = true;
    swapper.join();
    // Every failure is a refusal of the link, said for the packed name.
    size_t lines = 0;
    for (size_t at = 0; (at = x.err.find('\n', at)) != std::string::npos; ++at)
      ++lines;
    size_t links = 0;
    for (size_t at = 0;
         (at = x.err.find("is a link and would lead out of", at)) != std::string::npos;
         ++at)
      ++links;
    EXPECT_EQ(lines, links) << x.err;
    EXPECT_EQ(x.status, links ? 1 : 0) << x.err;
    outside += regularFilesBelow(elsewhere.path);
    refused += links;
    written += regularFilesBelow(dest / "x");
    EXPECT_EQ(temporariesBelow(dest.path), "");
  }
  EXPECT_EQ(outside, 0u);
  EXPECT_EQ(written + refused, size_t(rounds) * filesPerRound);
  // The swaps must have met -x: some files were refused, the rest written.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(written, 0u);
  std::printf(
      "-x under a swapped link: %d rounds of %d files, %zu swaps, %zu written in DIR, "
      "%zu refused as links, %zu outside\n",
      rounds, filesPerRound, swaps, written, refused, outside);
}

// A write that fails (a full file system, an injected failure, the file
// size limit, whose signal would otherwise end the run) names the packed
// file and leaves no temporary file; the files before and after it are
// written.
TEST(ExtractFailures, LeaveNoTemporaryFile)
{
  test::TempDir home, out;
  timeZoneFiles(home);
  test::writeFile(home / "m/a.msb", "alpha");
  test::writeFile(home / "m/big.msb", test::content(256 * 1024, 3));
  test::writeFile(home / "m/z.msb", "zulu");
  const std::string library = e2e::pack(home.str(), "m", out.str());

  struct Case
  {
    const char *what;
    bool fullDisk;
    std::string fault;  // ZEP_FAULT for the test build of libzep, or a
                        // shell command run first
    std::string failed; // the packed name said
    std::string says;   // what the message says of it
    // clang-format off
  } const cases[] = {
      {"a full file system", true, "", "m/big.msb", ": write failed: No space left on device"},
      {"an injected write failure", false, "write:2", "m/big.msb", ": write failed:"},
      {"the file size limit", false, "ulimit -f 128;", "m/big.msb",
       ": write failed: File too large"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    test::TempDir dest;
    const std::string dir = dest / "x";
    fs::create_directory(dir);
    std::string env;
    if (c.fullDisk)
    {
      if (geteuid() != 0 || mount("tarvek-x", dir.c_str(), "tmpfs", 0, "size=128k") != 0)
      {
        std::printf("skipped %s: no tmpfs can be mounted here\n", c.what);
        continue;
      }
    }
    else if (c.fault.find(':') != std::string::npos)
      env = "LD_LIBRARY_PATH=" + quote(TARVEK_FAULT_LIB) + " ZEP_FAULT=" + c.fault + " ";
    else
      env = c.fault + " ";
    auto x = test::run(env + quote(e2e::zepcatBin) + " -L " + quote(library) + " -x " +
                       quote(dir));
    EXPECT_EQ(x.status, 1) << x.err;
    EXPECT_NE(x.err.find("zepcat: " + c.failed + ": not written: " + dir + "/" +
                         c.failed + c.says),
              std::string::npos)
        << x.err;
    EXPECT_EQ(temporariesBelow(dir), "");
    EXPECT_EQ(test::readFile(dir + "/m/a.msb"), "alpha");
    EXPECT_EQ(test::readFile(dir + "/m/z.msb"), "zulu");
    EXPECT_FALSE(fs::exists(dir + "/m/big.msb"));
    if (c.fullDisk)
      umount(dir.c_str());
  }
}
