// The runtime operations that the tool leans on.
#include "platform/zep_runtime.h"
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace
{
struct Listed
{
  std::vector<std::string> names; // "name" or "name/" for a directory, "!" stat failed
  std::vector<ub4> sizes;
};

Listed listAll(const std::string &path)
{
  Listed l;
  OsErrorContext ctx{};
  SlfDir *dir = slfDirOpen(path.c_str(), &ctx);
  EXPECT_NE(dir, nullptr) << path;
  if (!dir)
    return l;
  SlfDirEntry e{};
  for (int guard = 0; guard < 1000; ++guard)
  {
    ctx.errorCode = 0;
    sb4 rc = slfDirRead(dir, &ctx, &e);
    if (rc == 0)
    {
      l.names.push_back(std::string(e.name) + (e.flags & SLF_DIR_FLAG ? "/" : ""));
      l.sizes.push_back(e.size);
    }
    else if (ctx.errorCode == ZEP_STAT_FAILED &&
             std::strcmp(ctx.errorText, "stat failed") == 0)
      l.names.push_back("!" + std::string(e.name));
    else
      break;
  }
  slfDirClose(dir, &ctx);
  return l;
}

struct EnvVar
{
  std::string name;
  std::string old;
  bool had;
  EnvVar(const char *n, const char *value) : name(n)
  {
    const char *o = std::getenv(n);
    had = o != nullptr;
    if (o)
      old = o;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvVar()
  {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};
} // namespace

TEST(DirectoryReader, ListsSortedByNameInByteOrder)
{
  test::TempDir t;
  for (const char *n : {"b.msb", "a.msb", "C.msb", ".hidden", "a.nlb"})
    test::writeFile(t / n, std::string(std::strlen(n), 'x'));
  test::fs::create_directory(t.path / "sub");
  auto l = listAll(t.str());
  EXPECT_EQ(l.names, (std::vector<std::string>{"./", "../", ".hidden", "C.msb",
                                                "a.msb", "a.nlb", "b.msb", "sub/"}));
  EXPECT_EQ(l.sizes[3], 5u);
}

TEST(DirectoryReader, WildcardComponentMatchesNamesOfTheParent)
{
  test::TempDir t;
  for (const char *n : {"sqlus.msb", "sql.msb", "xsql.msb", "sqlus.nlb", ".sql.msb"})
    test::writeFile(t / n, "x");
  struct Case
  {
    const char *pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"sql*.msb", {"sql.msb", "sqlus.msb"}},
      {"*.msb", {".sql.msb", "sql.msb", "sqlus.msb", "xsql.msb"}},
      {"sql??.*", {"sqlus.msb", "sqlus.nlb"}},
      {"*q*", {".sql.msb", "sql.msb", "sqlus.msb", "sqlus.nlb", "xsql.msb"}},
      {"nothing*", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(listAll(t / c.pattern).names, c.names) << c.pattern;
}

TEST(DirectoryReader, RegularFileYieldsItself)
{
  test::TempDir t;
  test::writeFile(t / "one.msb", "12345");
  auto l = listAll(t / "one.msb");
  EXPECT_EQ(l.names, std::vector<std::string>{"one.msb"});
  EXPECT_EQ(l.sizes, std::vector<ub4>{5});
}

TEST(DirectoryReader, DanglingLinkAndLoopGiveStatFailedAndReadingGoesOn)
{
  test::TempDir t;
  test::writeFile(t / "d/a.msb", "a");
  test::writeFile(t / "d/z.msb", "z");
  test::fs::create_symlink(t / "d/missing", t / "d/dangling");
  test::fs::create_directory_symlink(t.path / "d", t / "d/loop");
  auto l = listAll(t / "d");
  EXPECT_EQ(l.names, (std::vector<std::string>{"./", "../", "a.msb", "!dangling",
                                                "!loop", "z.msb"}));
}

TEST(DirectoryReader, MissingDirectoryFillsTheRecord)
{
  test::TempDir t;
  OsErrorContext ctx{};
  std::string missing = t / "nope";
  EXPECT_EQ(slfDirOpen(missing.c_str(), &ctx), nullptr);
  EXPECT_NE(ctx.errorCode, 0);
  EXPECT_EQ(ctx.osError, ub4(ENOENT));
  EXPECT_EQ(std::string(ctx.extraText), missing);
  EXPECT_STRNE(ctx.errorText, "");
}

TEST(TimeZoneLookup, ResultCodes)
{
  test::TempDir t;
  test::writeFile(t / "velcore/zoneinfo/tzsmall.dat", "small");
  test::writeFile(t / "velcore/zoneinfo/tzlarge.dat", "largefile");
  test::writeFile(t / "velcore/zoneinfo/other.dat", "other!");
  const std::string longHome = t.str() + "/" + std::string(240, 'h');
  struct Case
  {
    const char *home;
    const char *tzfile;
    ub4 kind;
    ub4 rc;
    std::string path;
    ub4 size;
  } cases[] = {
      {nullptr, nullptr, 1, 1, "", 0},
      {"", nullptr, 1, 1, "", 0},
      {t.path.c_str(), nullptr, 1, 8, t / "velcore/zoneinfo/tzsmall.dat", 5},
      {t.path.c_str(), nullptr, 2, 8, t / "velcore/zoneinfo/tzlarge.dat", 9},
      {t.path.c_str(), "other.dat", 1, 8, t / "velcore/zoneinfo/other.dat", 6},
      {t.path.c_str(), "other.dat", 2, 8, t / "velcore/zoneinfo/tzlarge.dat", 9},
      {t.path.c_str(), "../other.dat", 1, 2, "", 0},
      {t.path.c_str(), "x/other.dat", 1, 2, "", 0},
      {t.path.c_str(), "gone.dat", 1, 3, "", 0},
      {"/nonexistent-home", nullptr, 2, 3, "", 0},
      {longHome.c_str(), nullptr, 1, 4, "", 0},
  };
  for (const auto &c : cases)
  {
    EnvVar home("VELMAR_HOME", c.home);
    EnvVar tz("VEL_TZFILE", c.tzfile);
    char path[255] = "untouched";
    ub4 size = 0;
    ub2 a = 1, b = 1;
    ub4 rc = LdiTZGetPathAndSize(nullptr, c.kind, path, 254, &size, &a, &b);
    EXPECT_EQ(rc, c.rc) << (c.home ? c.home : "(unset)") << " " << c.kind;
    if (rc == LDI_TZ_OK)
    {
      EXPECT_EQ(std::string(path), c.path);
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(Strings, SubstringSearchAndCompare)
{
  EXPECT_EQ(lstss("sql*.msb", 8, ".", 1), 4u);
  EXPECT_EQ(lstss("nodot", 5, ".", 1), 5u); // no match: the text's length
  EXPECT_EQ(lstss("ab", 2, "abc", 3), 2u);
  EXPECT_EQ(lstmclo("node name = x", "node name", 9), 0);
  EXPECT_NE(lstmclo("Node", "node", 4), 0); // exact bytes
}

TEST(FileNames, SplitIntoNameDirectoryAndExtension)
{
  char name[255], dir[255], ext[255], ver[255];
  Slfpfn(name, dir, ext, ver, "/h/velcore/zoneinfo/tzsmall.dat", 0, 0);
  EXPECT_STREQ(name, "tzsmall");
  EXPECT_STREQ(dir, "/h/velcore/zoneinfo/");
  EXPECT_STREQ(ext, "dat");
  Slfpfn(name, dir, ext, ver, "plain", 0, 0);
  EXPECT_STREQ(name, "plain");
  EXPECT_STREQ(ext, "");
}

TEST(Environment, ValueLengthAndHostEntries)
{
  EnvVar v("TARVEK_TEST_VALUE", "abc");
  char buffer[255];
  sb4 status;
  EXPECT_EQ(slzgetevar(&status, "TARVEK_TEST_VALUE", 17, buffer, 255, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_LE(slzgetevar(&status, "TARVEK_TEST_UNSET", 17, buffer, 255, 0), 0);

  EnvVar home("VELMAR_HOME", "/somewhere");
  std::vector<std::string> entries;
  char entry[256];
  for (ub4 i = 0; ub4 n = slgsds(i, entry, 254); ++i)
    entries.emplace_back(entry, n);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3], "velmar_home = /somewhere\n");
  EXPECT_EQ(entries[4].rfind("node name = ", 0), 0u);
  for (const auto &e : entries)
    EXPECT_EQ(e.back(), '\n');
}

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

TEST(FileKinds, EachKindIsToldWithoutOpening)
{
  test::TempDir dir;
  test::writeFile(dir / "file", "x");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  test::fs::create_symlink(dir / "file", dir / "link");
  test::fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case
  {
    std::string path;
    sword kind;
    const char *text;
  } cases[] = {
      {dir / "file", SLF_KIND_REGULAR, "a regular file"},
      {dir / "link", SLF_KIND_REGULAR, "a regular file"},
      {dir.str(), SLF_KIND_DIRECTORY, "a directory"},
      {dir / "fifo", SLF_KIND_FIFO, "a FIFO"}, // an open would block here
      {"/dev/zero", SLF_KIND_CHARACTER, "a character device"},
      {dir / "missing", SLF_KIND_MISSING, "missing"},
      {dir / "dangling", SLF_KIND_MISSING, "missing"},
      {dir / "file/below", SLF_KIND_MISSING, "missing"},
  };
  for (const auto &c : cases)
  {
    OsErrorContext ctx{};
    EXPECT_EQ(SlfFileKind(c.path.c_str(), &ctx), c.kind) << c.path;
    EXPECT_STREQ(SlfFileKindText(c.kind), c.text);
  }
  test::fs::create_symlink("loop", dir / "loop");
  OsErrorContext ctx{};
  EXPECT_EQ(SlfFileKind((dir / "loop").c_str(), &ctx), -1);
  EXPECT_STREQ(ctx.errorText, "stat failed");
  EXPECT_EQ(ctx.osError, ub4(ELOOP));
}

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
  ASSERT_EQ(SlfReplaceBegin((links / "link.so").c_str(), 0, 0, copy, sizeof copy, &ctx), 0);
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
  } cases[] = {
      {dir / "fifo", "not a regular file", EINVAL}, // and no wait for a writer
      {dir.str(), "not a regular file", EISDIR},
      {"/dev/zero", "not a regular file", EINVAL},
      {dir / "missing", "open failed", ENOENT},
  };
  for (const auto &c : cases)
  {
    char copy[8192];
    OsErrorContext ctx{};
    EXPECT_EQ(SlfReplaceBegin(c.path.c_str(), 0, 0, copy, sizeof copy, &ctx), -1) << c.path;
    EXPECT_STREQ(ctx.errorText, c.text) << c.path;
    EXPECT_EQ(ctx.osError, ub4(c.osError)) << c.path;
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto &e : test::fs::directory_iterator(dir.path))
    ++entries;
  EXPECT_EQ(entries, 1u); // the FIFO alone
}
