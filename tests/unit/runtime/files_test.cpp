// The buffered file calls: reads and writes at any position, ends and
// positions, block reads, the system calls they cost, refusals and late
// write failures.
#include "zep_tool_api.h"
#include "support.h"
#include "unit/runtime/runtime_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

TEST(Files, BufferedReadWriteInPlace)
{
  test::TempDir t;
  test::writeFile(t / "f", "0123456789");
  OsErrorContext ctx{};
  SlfFile *f = SlfFopen((t / "f").c_str(), 0, 0, 1, 0, &ctx, 0);
  ASSERT_NE(f, nullptr);
  char buf[4];
  EXPECT_EQ(SlfFread(f, buf, 4, &ctx, 0), 4);
  EXPECT_EQ(SlfFseekn(f, 0, 2, 0, &ctx, 0), 0);
  EXPECT_EQ(SlfFwrite(f, "ab", 2, &ctx, 0), 2);
  EXPECT_EQ(SlfFseekn(f, 2, 0, 0, &ctx, 0), 0);
  EXPECT_EQ(SlfFtelln(f, &ctx, 0), 10);
  EXPECT_EQ(SlfFclose(f, &ctx, 0), 0);
  EXPECT_EQ(test::readFile(t / "f"), "01ab456789");
  // a directory is no file
  EXPECT_EQ(SlfFopen(t.path.c_str(), 0, 0, 0, 0, &ctx, 0), nullptr);
  EXPECT_EQ(ctx.osError, ub4(EISDIR));
}

// Seeks, reads and writes in a seeded order, across the edges of the
// runtime's buffers, checked against the same operations on a string.
TEST(Files, ReadsSeeEveryEarlierWriteAtAnyPosition)
{
  test::TempDir t;
  std::string model = test::content(700 * 1024, 3);
  test::writeFile(t / "f", model);
  SlfFile *f = openFile(t / "f", 1);
  ASSERT_NE(f, nullptr);
  OsErrorContext ctx{};
  unsigned long long seed = 12345;
  auto next = [&seed](unsigned long long bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  const size_t lengths[] = {1, 7, 16, 2048, 2048, 2048, 5000, 300 * 1024};
  size_t pos = 0;
  std::string block;
  for (int step = 0; step < 3000; ++step)
  {
    switch (next(4))
    {
    case 0: // seek somewhere, sometimes just past the end
      pos = size_t(next(model.size() + 100));
      ASSERT_EQ(SlfFseekn(f, 0, sb8(pos), 0, &ctx, 0), 0);
      break;
    case 1: // a small forward skip, as between files placed at 8 bytes
      pos += size_t(next(8));
      ASSERT_EQ(SlfFseekn(f, 0, sb8(pos), 0, &ctx, 0), 0);
      break;
    case 2:
    {
      const size_t n = lengths[next(8)];
      block = test::content(n, unsigned(step));
      ASSERT_EQ(SlfFwrite(f, block.data(), ub4(n), &ctx, 0), sb4(n));
      if (pos > model.size())
        model.resize(pos, '\0');
      model.replace(pos, std::min(n, model.size() - pos), block);
      if (model.size() < pos + n)
        model.append(block, model.size() - pos, std::string::npos);
      pos += n;
      break;
    }
    default:
    {
      const size_t n = lengths[next(8)];
      block.assign(n, '\0');
      const size_t expect = pos >= model.size() ? 0 : std::min(n, model.size() - pos);
      ASSERT_EQ(SlfFread(f, block.data(), ub4(n), &ctx, 0), sb4(expect))
          << "step " << step << " at " << pos;
      if (expect > 0)
      {
        ASSERT_TRUE(block.compare(0, expect, model, pos, expect) == 0)
            << "step " << step << " at " << pos;
      }
      pos += expect;
      break;
    }
    }
    ASSERT_EQ(SlfFtelln(f, &ctx, 0), sb8(pos));
  }
  ASSERT_EQ(SlfFseekn(f, 2, 0, 0, &ctx, 0), 0);
  EXPECT_EQ(SlfFtelln(f, &ctx, 0), sb8(model.size()));
  EXPECT_EQ(SlfFclose(f, &ctx, 0), 0);
  EXPECT_TRUE(test::readFile(t / "f") == model);
}

TEST(Files, EndAndPositionOfEmptyLargeAndGrowingFiles)
{
  test::TempDir t;
  test::writeFile(t / "empty", "");
  test::writeFile(t / "large", "");
  ASSERT_EQ(truncate((t / "large").c_str(), 3ll << 30), 0); // sparse, 3 GiB
  OsErrorContext ctx{};
  struct
  {
    const char *name;
    sb8 end;
  } cases[] = {{"empty", 0}, {"large", 3ll << 30}};
  for (const auto &c : cases)
  {
    SlfFile *f = openFile(t / c.name, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(SlfFtelln(f, &ctx, 0), 0) << c.name;
    EXPECT_EQ(SlfFseekn(f, 2, 0, 0, &ctx, 0), 0) << c.name;
    EXPECT_EQ(SlfFtelln(f, &ctx, 0), c.end) << c.name;
    char b[16];
    EXPECT_EQ(SlfFread(f, b, sizeof b, &ctx, 0), 0) << c.name;
    if (c.end >= 4)
    {
      EXPECT_EQ(SlfFseekn(f, 2, -4, 0, &ctx, 0), 0) << c.name;
      EXPECT_EQ(SlfFtelln(f, &ctx, 0), c.end - 4) << c.name;
    }
    SlfFclose(f, &ctx, 0);
  }

  // Data still waiting to be written counts towards the end.
  SlfFile *f = openFile(t / "empty", 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(SlfFseekn(f, 0, 100, 0, &ctx, 0), 0);
  EXPECT_EQ(SlfFwrite(f, "xyz", 3, &ctx, 0), 3);
  EXPECT_EQ(SlfFseekn(f, 2, 0, 0, &ctx, 0), 0);
  EXPECT_EQ(SlfFtelln(f, &ctx, 0), 103);
  // A position before the start is refused and changes nothing.
  EXPECT_NE(SlfFseekn(f, 0, -1, 0, &ctx, 0), 0);
  EXPECT_EQ(ctx.osError, ub4(EINVAL));
  EXPECT_STREQ(ctx.errorText, "seek failed");
  EXPECT_EQ(SlfFtelln(f, &ctx, 0), 103);
  EXPECT_EQ(SlfFclose(f, &ctx, 0), 0);
  EXPECT_EQ(test::readFile(t / "empty"), std::string(100, '\0') + "xyz");
}

// The copy loop of the store phase: 2048-byte reads until a short one.
TEST(Files, BlockReadsGiveFullBlocksThenTheRestThenZero)
{
  test::TempDir t;
  struct
  {
    size_t size;
    std::vector<sb4> reads;
    // clang-format off
  } cases[] = {
      {0, {0, 0}},
      {1, {1, 0}},
      {2047, {2047, 0}},
      {2048, {2048, 0, 0}},
      {2049, {2048, 1, 0}},
      {4096, {2048, 2048, 0}},
      {256 * 1024 + 5, {}}, // crosses the read buffer's edge
  };
  // clang-format on
  for (auto &c : cases)
  {
    if (c.reads.empty())
    {
      c.reads.assign(c.size / 2048, 2048);
      c.reads.push_back(sb4(c.size % 2048));
      c.reads.push_back(0);
    }
    const std::string bytes = test::content(c.size, 9);
    test::writeFile(t / "f", bytes);
    SlfFile *f = openFile(t / "f", 0);
    ASSERT_NE(f, nullptr);
    OsErrorContext ctx{};
    std::string got;
    char block[2048];
    for (sb4 expect : c.reads)
    {
      sb4 n = SlfFread(f, block, sizeof block, &ctx, 0);
      ASSERT_EQ(n, expect) << "size " << c.size;
      got.append(block, size_t(n > 0 ? n : 0));
    }
    EXPECT_TRUE(got == bytes) << "size " << c.size;
    SlfFclose(f, &ctx, 0);
  }
}

TEST(Files, TwoKilobyteBlocksCostNoSystemCallEach)
{
  if (ioCalls().reads < 0)
    GTEST_SKIP() << "the kernel does not count this process's calls";
  test::TempDir t;
  const std::string bytes = test::content(4 << 20, 5);
  test::writeFile(t / "in", bytes);
  test::writeFile(t / "out", std::string(bytes.size() + 4096, '\0'));
  SlfFile *in = openFile(t / "in", 0);
  SlfFile *out = openFile(t / "out", 1);
  ASSERT_TRUE(in && out);
  OsErrorContext ctx{};
  const IoCalls before = ioCalls();
  char block[2048];
  sb4 n;
  sb8 at = 0;
  while ((n = SlfFread(in, block, sizeof block, &ctx, 0)) > 0)
  {
    // The store phase's pattern: seek to where the file goes, then write.
    ASSERT_EQ(SlfFseekn(out, 0, at, 0, &ctx, 0), 0);
    ASSERT_EQ(SlfFwrite(out, block, ub4(n), &ctx, 0), n);
    at += n;
  }
  ASSERT_EQ(SlfFclose(out, &ctx, 0), 0);
  const IoCalls after = ioCalls();
  SlfFclose(in, &ctx, 0);
  // 2048 blocks each way; the reading of /proc/self/io itself adds a few.
  EXPECT_LT(after.reads - before.reads, 64);
  EXPECT_LT(after.writes - before.writes, 64);
  EXPECT_TRUE(test::readFile(t / "out").substr(0, bytes.size()) == bytes);
}

TEST(Files, WriteOnAFileOpenedForReadingIsRefused)
{
  test::TempDir t;
  test::writeFile(t / "f", "keep");
  SlfFile *f = openFile(t / "f", 0);
  ASSERT_NE(f, nullptr);
  OsErrorContext ctx{};
  EXPECT_LT(SlfFwrite(f, "lost", 4, &ctx, 0), 0);
  EXPECT_STREQ(ctx.errorText, "write failed");
  EXPECT_STREQ(ctx.detailText, "SlfFwrite");
  EXPECT_EQ(ctx.osError, ub4(EBADF));
  EXPECT_EQ(SlfFclose(f, &ctx, 0), 0);
  EXPECT_EQ(test::readFile(t / "f"), "keep");
}

// Writes wait in the buffer; one that the kernel refuses later (here: past
// the file size limit) must still fail the close.
TEST(Files, CloseReportsAWriteThatFailedLate)
{
  test::TempDir t;
  test::writeFile(t / "f", "");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  SlfFile *f = openFile(t / "f", 1);
  OsErrorContext ctx{};
  const std::string block = test::content(2048, 1);
  sb4 wrote[4] = {};
  for (sb4 &w : wrote)
    w = f ? SlfFwrite(f, block.data(), 2048, &ctx, 0) : -1;
  const sb4 closed = f ? SlfFclose(f, &ctx, 0) : 0;
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  for (sb4 w : wrote)
    EXPECT_EQ(w, 2048);
  EXPECT_EQ(closed, -1);
  EXPECT_STREQ(ctx.errorText, "close failed");
  EXPECT_EQ(ctx.osError, ub4(EFBIG));
  EXPECT_NE(std::string(ctx.extraText).find("/f"), std::string::npos);
}
