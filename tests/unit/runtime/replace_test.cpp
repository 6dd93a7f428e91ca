// The replacement copy beside a file: committed or abandoned, and only of an
// existing regular file.
#include "zep_tool_api.h"
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

TEST(Replacement, ACopyBesideTheFileIsCommittedOrAbandoned)
{
  test::TempDir dir;
  const std::string file = dir / "lib.so";
  const std::string original = test::content(3 * 1024 * 1024 + 5, 7);
  test::writeFile(file, original);
  ASSERT_EQ(chmod(file.c_str(), 0751), 0);

  char copy[8192];
  OsErrorContext ctx{};
  ASSERT_EQ(SlfReplaceBegin(file.c_str(), 0, 0, copy, sizeof copy, &ctx), 0);
  EXPECT_EQ(std::string(copy).rfind(dir / ".lib.so.tarvek-", 0), 0u) << copy;
  EXPECT_TRUE(test::readFile(copy) == original);
  SlfReplaceAbandon(copy);
  EXPECT_FALSE(test::fs::exists(copy));
  EXPECT_TRUE(test::readFile(file) == original);

  // A hole that the caller fills itself: everything around it is copied; in
  // it the copy holds zeros, or the original's bytes where they are cloned.
  for (const auto &[offset, length] :
       {std::pair<sb8, sb8>{0, 4096}, {1000, 2000000}, {3000000, 1000000}})
  {
    ASSERT_EQ(SlfReplaceBegin(file.c_str(), offset, length, copy, sizeof copy, &ctx), 0);
    const std::string bytes = test::readFile(copy);
    ASSERT_EQ(bytes.size(), original.size());
    const size_t end = std::min(size_t(offset + length), original.size());
    EXPECT_TRUE(bytes.substr(0, size_t(offset)) == original.substr(0, size_t(offset)));
    EXPECT_TRUE(bytes.substr(end) == original.substr(end));
    const std::string hole = bytes.substr(size_t(offset), end - size_t(offset));
    EXPECT_TRUE(hole == std::string(hole.size(), '\0') ||
                hole == original.substr(size_t(offset), hole.size()))
        << offset;
    SlfReplaceAbandon(copy);
  }

  ASSERT_EQ(SlfReplaceBegin(file.c_str(), 0, 0, copy, sizeof copy, &ctx), 0);
  SlfFile *f = SlfFopen(copy, 0, 0, 1, 0, &ctx, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(SlfFseekn(f, 0, 100, 0, &ctx, 0), 0);
  ASSERT_EQ(SlfFwrite(f, "new", 3, &ctx, 0), 3);
  ASSERT_EQ(SlfFclose(f, &ctx, 0), 0);
  EXPECT_TRUE(test::readFile(file) == original); // nothing seen before the commit
  ASSERT_EQ(SlfReplaceCommit(copy, &ctx), 0);
  std::string expected = original;
  expected.replace(100, 3, "new");
  EXPECT_TRUE(test::readFile(file) == expected);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(test::fs::exists(copy));
  EXPECT_EQ(SlfReplaceCommit(copy, &ctx), -1); // committed once only

  // Through a link: the link stays, its target is replaced, the copy lies
  // beside the target.
  test::TempDir links;
  test::fs::create_symlink(file, links / "link.so");
  ASSERT_EQ(SlfReplaceBegin((links / "link.so").c_str(), 0, 0, copy, sizeof copy, &ctx),
            0);
  EXPECT_EQ(std::string(copy).rfind(dir / ".lib.so.tarvek-", 0), 0u) << copy;
  ASSERT_EQ(SlfReplaceCommit(copy, &ctx), 0);
  EXPECT_TRUE(test::fs::is_symlink(links / "link.so"));
  EXPECT_TRUE(test::readFile(file) == expected);
}

TEST(Replacement, OnlyAnExistingRegularFileIsCopied)
{
  test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case
  {
    std::string path;
    const char *text;
    int osError;
    // clang-format off
  } cases[] = {
      {dir / "fifo", "not a regular file", EINVAL}, // and no wait for a writer
      {dir.str(), "not a regular file", EISDIR},
      {"/dev/zero", "not a regular file", EINVAL},
      {dir / "missing", "open failed", ENOENT},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    char copy[8192];
    OsErrorContext ctx{};
    EXPECT_EQ(SlfReplaceBegin(c.path.c_str(), 0, 0, copy, sizeof copy, &ctx), -1)
        << c.path;
    EXPECT_STREQ(ctx.errorText, c.text) << c.path;
    EXPECT_EQ(ctx.osError, ub4(c.osError)) << c.path;
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto &e : test::fs::directory_iterator(dir.path))
    ++entries;
  EXPECT_EQ(entries, 1u); // the FIFO alone
}

// A copy made from another file: the source is only read, the copy goes
// beside the target and takes its place, made new or replacing it; a file
// that appears at a new target meanwhile is kept; a clone that the file
// system cannot make is refused with nothing left behind.
TEST(Replacement, ACopyOfAnotherFileTakesTheTargetsPlace)
{
  test::TempDir dir;
  test::fs::create_directories(dir / "out");
  const std::string source = dir / "unfilled.so", target = dir / "out/lib.so";
  const std::string original = test::content(100000, 3);
  test::writeFile(source, original);
  ASSERT_EQ(chmod(source.c_str(), 0555), 0); // read only: never written
  char copy[8192];
  OsErrorContext ctx{};

  struct Case
  {
    const char *what;
    bool existing;
    mode_t mode; // the result's
  } const cases[] = {{"new target: the source's mode", false, 0555},
                     {"existing target: its own mode", true, 0640}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    test::fs::remove(target);
    if (c.existing)
    {
      test::writeFile(target, "older");
      ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    }
    ASSERT_EQ(SlfReplaceBeginAs(source.c_str(), target.c_str(), 0, 0, 0, copy,
                                sizeof copy, &ctx),
              0);
    EXPECT_EQ(std::string(copy).rfind(dir / "out/.lib.so.tarvek-", 0), 0u) << copy;
    EXPECT_EQ(SlfReplaceCommit(copy, &ctx), 0);
    EXPECT_TRUE(test::readFile(target) == original);
    struct stat st = {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_TRUE(test::readFile(source) == original);
  }

  // A file put at a new target while the copy was made stays.
  test::fs::remove(target);
  ASSERT_EQ(
      SlfReplaceBeginAs(source.c_str(), target.c_str(), 0, 0, 0, copy, sizeof copy, &ctx),
      0);
  test::writeFile(target, "another build's");
  EXPECT_EQ(SlfReplaceCommit(copy, &ctx), -2);
  SlfReplaceAbandon(copy);
  EXPECT_EQ(test::readFile(target), "another build's");

  // No such directory, a directory as the target.
  for (const std::string &bad : {dir / "missing/lib.so", dir / "out"})
  {
    EXPECT_EQ(
        SlfReplaceBeginAs(source.c_str(), bad.c_str(), 0, 0, 0, copy, sizeof copy, &ctx),
        -1)
        << bad;
    EXPECT_EQ(ctx.errorCode, ZEP_REPLACE_FAILED);
  }

  // Only a clone will do: where the file system makes none (tmpfs, ext4),
  // the begin fails and no copy is left; where it does, the copy is whole.
  const sb4 cloned = SlfReplaceBeginAs(source.c_str(), target.c_str(), 0, 0,
                                       SLF_REPLACE_CLONE_ONLY, copy, sizeof copy, &ctx);
  if (cloned == 0)
  {
    EXPECT_TRUE(test::readFile(copy) == original);
    SlfReplaceAbandon(copy);
  }
  size_t strays = 0;
  for (const auto &e : test::fs::directory_iterator(dir / "out"))
    strays += e.path().filename().string().find(".tarvek-") != std::string::npos;
  EXPECT_EQ(strays, 0u);
}
