// The runtime operations that the tool leans on.
#include "zep_tool_api.h"
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <utility>
#include <vector>

namespace
{
// Exercises the runtime's directory, file, path, environment and string calls against real files
// in temporary directories, comparing return codes, error records and resulting bytes with fixed
// expectations. Directory cases go through listAll, which flattens a listing into the parallel
// vectors of Listed. File cases drive one handle through seek, read, write and close, and read the
// file back only after the close, because written data may still sit in the handle's buffer until
// then. EnvVar and the file size limit case change state of the whole process and put it back, so
// that later tests start from the same environment.
struct Listed
{
  std::vector<std::string> names; // "name" or "name/" for a directory, "!" stat failed
  // Filled only for entries that were read successfully, as is regular. An index into names fits
  // these two vectors only while no "!" entry comes before it.
  std::vector<ub4> sizes;
  std::vector<bool> regular; // SLF_REGULAR_FLAG of each entry read
};

// Drives slfDirOpen, slfDirRead and slfDirClose once through. A "stat failed" result is recorded
// under the name left in the entry and reading goes on; any other non-zero result, the end of the
// listing included, stops the loop. When the open fails, the test is marked failed and an empty
// listing comes back, so callers need no null check.
Listed listAll(const std::string &path)
{
  Listed l;
  OsErrorContext ctx{};
  SlfDir *dir = slfDirOpen(path.c_str(), &ctx);
  EXPECT_NE(dir, nullptr) << path;
  if (!dir)
    return l;
  SlfDirEntry e{};
  // The bound ends the test even if the reader reported a failed entry over and over without
  // advancing.
  for (int guard = 0; guard < 1000; ++guard)
  {
    // The record is reused between reads. A stat failure left over from the previous entry could
    // otherwise make the end of the listing look like one more failed entry.
    ctx.errorCode = 0;
    sb4 rc = slfDirRead(dir, &ctx, &e);
    if (rc == 0)
    {
      l.names.push_back(std::string(e.name) + (e.flags & SLF_DIR_FLAG ? "/" : ""));
      l.sizes.push_back(e.size);
      l.regular.push_back((e.flags & SLF_REGULAR_FLAG) != 0);
    }
    else if (ctx.errorCode == ZEP_STAT_FAILED &&
             std::strcmp(ctx.errorText, "stat failed") == 0)
      l.names.push_back(std::string("!").append(e.name));
    else
      break;
  }
  slfDirClose(dir, &ctx);
  return l;
}

// Sets a variable for the lifetime of the object, or removes it when value is null, and restores
// the earlier state in the destructor.
struct EnvVar
{
  std::string name;
  std::string old;
  // Tells a variable that was unset from one that was set but empty; old is an empty string in
  // both cases.
  bool had;
  EnvVar(const char *n, const char *value) : name(n)
  {
    const char *o = std::getenv(n);
    had = o != nullptr;
    // Copied before the environment changes, because the pointer from getenv need not stay valid
    // after setenv or unsetenv.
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
  // Each file is as long as its name, so a size can be tied to its entry: index 3 is "C.msb", with
  // 5 bytes.
  for (const char *n : {"b.msb", "a.msb", "C.msb", ".hidden", "a.nlb"})
    test::writeFile(t / n, std::string(std::strlen(n), 'x'));
  test::fs::create_directory(t.path / "sub");
  auto l = listAll(t.str());
  // Plain byte values decide the order: '.' comes before upper case, and upper case before lower
  // case, whatever the locale.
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
  // Opening a path that names a file gives a listing of one entry with the bare name, without "./"
  // and "../".
  auto l = listAll(t / "one.msb");
  EXPECT_EQ(l.names, std::vector<std::string>{"one.msb"});
  EXPECT_EQ(l.sizes, std::vector<ub4>{5});
}

// The walk trusts this flag instead of asking again: only what is a regular
// file once links are followed may carry it.
TEST(DirectoryReader, FlagsARegularFileOnlyWhenItIsOne)
{
  test::TempDir t;
  test::writeFile(t / "d/file.msb", "abc");
  test::fs::create_symlink(t / "d/file.msb", t / "d/link.msb");
  test::fs::create_symlink("/dev/null", t / "d/device.msb");
  ASSERT_EQ(mkfifo((t / "d/fifo.msb").c_str(), 0600), 0);
  test::fs::create_directory(t.path / "d" / "sub");
  auto l = listAll(t / "d");
  ASSERT_EQ(l.names, (std::vector<std::string>{"./", "../", "device.msb", "fifo.msb",
                                                "file.msb", "link.msb", "sub/"}));
  // In the order of the names above: only file.msb and the link to it are regular. The link to the
  // device, the FIFO and the three directories are not.
  EXPECT_EQ(l.regular, (std::vector<bool>{false, false, false, false, true, true, false}));
  EXPECT_EQ(listAll(t / "d/link.msb").regular, std::vector<bool>{true});
  EXPECT_EQ(listAll(t / "d/fifo.msb").regular, std::vector<bool>{false});
}

TEST(DirectoryReader, DanglingLinkAndLoopGiveStatFailedAndReadingGoesOn)
{
  test::TempDir t;
  test::writeFile(t / "d/a.msb", "a");
  test::writeFile(t / "d/z.msb", "z");
  test::fs::create_symlink(t / "d/missing", t / "d/dangling");
  // This link has a target that exists, but it leads back to the directory that holds it. It is
  // expected as a failed entry rather than as "loop/", so a walk that descends into the listed
  // directories does not go round in circles.
  test::fs::create_directory_symlink(t.path / "d", t / "d/loop");
  auto l = listAll(t / "d");
  // The failed entries keep their sorted places between a.msb and z.msb; the "!" is added by
  // listAll and takes no part in the order.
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
  // The record carries the errno value and, in extraText, the path that was asked for, so a
  // message can be built from the record alone.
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
  // With 240 characters here and 29 more for "/velcore/zoneinfo/tzsmall.dat" the path exceeds the
  // 254 passed as the limit. The directory does not exist either, so the expected 4 instead of 3
  // shows that the length is judged first.
  const std::string longHome = t.str() + "/" + std::string(240, 'h');
  struct Case
  {
    const char *home;
    const char *tzfile;
    // Kind 1 looks for tzsmall.dat unless VEL_TZFILE names another file; kind 2 looks for
    // tzlarge.dat and ignores that variable.
    ub4 kind;
    // In the rows below, 1 means that the home is unset or empty, 2 that VEL_TZFILE contains a
    // directory part, 3 that the file is not there, 4 that the path is too long, and 8 that it was
    // found.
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
    // Both guards live for one row, so a variable set by one case does not leak into the next; a
    // null in the table means unset.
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
  // A pattern longer than the text counts as no match too, hence the text's length, 2.
  EXPECT_EQ(lstss("ab", 2, "abc", 3), 2u);
  // Only the first 9 bytes are compared, so what follows "node name" does not matter.
  EXPECT_EQ(lstmclo("node name = x", "node name", 9), 0);
  EXPECT_NE(lstmclo("Node", "node", 4), 0); // exact bytes
}

TEST(FileNames, SplitIntoNameDirectoryAndExtension)
{
  char name[255], dir[255], ext[255], ver[255];
  // The directory keeps its trailing slash, while the extension loses its dot.
  Slfpfn(name, dir, ext, ver, "/h/velcore/zoneinfo/tzsmall.dat", 0, 0);
  EXPECT_STREQ(name, "tzsmall");
  EXPECT_STREQ(dir, "/h/velcore/zoneinfo/");
  EXPECT_STREQ(ext, "dat");
  // The same buffers are used again on purpose: ext still holds "dat" and must be overwritten with
  // an empty string when the name has no extension.
  Slfpfn(name, dir, ext, ver, "plain", 0, 0);
  EXPECT_STREQ(name, "plain");
  EXPECT_STREQ(ext, "");
}

TEST(Environment, ValueLengthAndHostEntries)
{
  EnvVar v("TARVEK_TEST_VALUE", "abc");
  char buffer[255];
  sb4 status;
  // 17 is the length of the variable's name, and the result is the length of the value. The check
  // below builds its string from that length and so does not depend on a terminator.
  EXPECT_EQ(slzgetevar(&status, "TARVEK_TEST_VALUE", 17, buffer, 255, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_LE(slzgetevar(&status, "TARVEK_TEST_UNSET", 17, buffer, 255, 0), 0);

  EnvVar home("VELMAR_HOME", "/somewhere");
  std::vector<std::string> entries;
  char entry[256];
  // The entries are numbered from 0, and a returned length of 0 marks the end of the list.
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
  // A fourth argument of 1 opens the file for reading and writing and keeps its content; 0, as
  // further down, opens it for reading only.
  SlfFile *f = SlfFopen((t / "f").c_str(), 0, 0, 1, 0, &ctx, 0);
  ASSERT_NE(f, nullptr);
  char buf[4];
  EXPECT_EQ(SlfFread(f, buf, 4, &ctx, 0), 4);
  // The second argument chooses the base, 0 for the start and 2 for the end, and the third is the
  // offset from it. This goes back to byte 2 after a read that ended at byte 4, so "ab" must
  // replace "23" and not "45".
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

TEST(FileKind, WhatAPathNamesWithLinksFollowed)
{
  test::TempDir t;
  test::writeFile(t / "file", "x");
  test::fs::create_directory(t.path / "dir");
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  test::fs::create_symlink("/dev/null", t / "device");
  // Relative targets are resolved from the directory of the link, so these links need no full
  // path.
  test::fs::create_symlink("fifo", t / "link-to-fifo");
  test::fs::create_symlink("missing", t / "dangling");
  // A link to itself never resolves, which gives ELOOP instead of the ENOENT of a dangling link.
  test::fs::create_symlink("self", t / "self");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = t / "socket";
  // The strcpy below has no bound of its own. sun_path is small, so a long temporary directory
  // must stop the test here.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding is what creates the socket's entry in the file system.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  test::fs::create_symlink("file", t / "link-to-file");
  struct Case
  {
    const char *name;
    sword kind;
    const char *text; // SlfFileKindText, for messages
    int osError;      // for SLF_KIND_MISSING
  } cases[] = {
      {"file", SLF_KIND_REGULAR, "a regular file", 0},
      {"link-to-file", SLF_KIND_REGULAR, "a regular file", 0},
      {"dir", SLF_KIND_DIRECTORY, "a directory", 0},
      {"fifo", SLF_KIND_FIFO, "a FIFO", 0}, // an open would block here
      {"link-to-fifo", SLF_KIND_FIFO, "a FIFO", 0},
      {"device", SLF_KIND_CHARACTER, "a character device", 0},
      {"socket", SLF_KIND_SOCKET, "a socket", 0},
      {"dangling", SLF_KIND_MISSING, "missing", ENOENT},
      {"self", SLF_KIND_MISSING, "missing", ELOOP},
      {"nothing", SLF_KIND_MISSING, "missing", ENOENT},
      {"file/below", SLF_KIND_MISSING, "missing", ENOTDIR},
  };
  for (const auto &c : cases)
  {
    // A fresh record for each row, so that the zero errorCode expected for the kinds that exist is
    // not left over from another call.
    OsErrorContext ctx{};
    const std::string path = t / c.name;
    EXPECT_EQ(SlfFileKind(path.c_str(), &ctx), c.kind) << c.name;
    EXPECT_STREQ(SlfFileKindText(c.kind), c.text) << c.name;
    if (c.kind == SLF_KIND_MISSING)
    {
      EXPECT_STREQ(ctx.errorText, "stat failed") << c.name;
      EXPECT_EQ(ctx.osError, ub4(c.osError)) << c.name;
      // extraText has a fixed size, so a longer path is expected cut to the array's size less the
      // terminator.
      EXPECT_EQ(std::string(ctx.extraText), path.substr(0, sizeof ctx.extraText - 1));
    }
    else
      EXPECT_EQ(ctx.errorCode, 0) << c.name;
  }
  close(sock);
}

TEST(LongPaths, EveryCallReachesPathsLongerThanTheKernelTakesWhole)
{
  test::TempDir t;
  // Each component stays below the usual limit of 255 bytes for a name, so only the whole path is
  // too long: 25 levels of 201 bytes with their separators come to 5025, beyond a PATH_MAX of
  // 4096.
  const std::string name(200, 'n');
  const std::string file = t.str() + "/" + test::makeDeepFile(t.str(), name, 25, "f.msb", "12345");
  // Cuts the 6 characters of "/f.msb".
  const std::string dir = file.substr(0, file.size() - 6);
  ASSERT_GT(dir.size(), size_t(PATH_MAX));

  OsErrorContext ctx{};
  EXPECT_EQ(SlfFileKind(file.c_str(), &ctx), SLF_KIND_REGULAR);
  EXPECT_EQ(SlfFileKind(dir.c_str(), &ctx), SLF_KIND_DIRECTORY);
  EXPECT_EQ(SlfFileKind((dir + "/").c_str(), &ctx), SLF_KIND_DIRECTORY);
  EXPECT_EQ(SlfIsDirectory(dir.c_str()), 1);
  EXPECT_EQ(SlfAccess(file.c_str(), 0, 4, &ctx, 0), 0);
  SlfFile *f = SlfFopen(file.c_str(), 0, 0, 0, 0, &ctx, 0);
  ASSERT_NE(f, nullptr) << ctx.osError;
  char buf[16];
  EXPECT_EQ(SlfFread(f, buf, sizeof buf, &ctx, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  SlfFclose(f, &ctx, 0);
  EXPECT_EQ(listAll(dir).names, (std::vector<std::string>{"./", "../", "f.msb"}));
  EXPECT_EQ(listAll(dir + "/*.msb").sizes, std::vector<ub4>{5});
  EXPECT_EQ(listAll(file).names, std::vector<std::string>{"f.msb"});

  // ".." inside a long path leads where the kernel would lead
  sb8 v1 = 0, n1 = 0, v2 = 0, n2 = 0;
  const std::string parent = dir.substr(0, dir.size() - name.size() - 1);
  EXPECT_EQ(SlfFileIdentity(parent.c_str(), &v1, &n1, &ctx), 0);
  EXPECT_EQ(SlfFileIdentity((dir + "/..").c_str(), &v2, &n2, &ctx), 0);
  EXPECT_EQ(std::make_pair(v1, n1), std::make_pair(v2, n2));
  EXPECT_EQ(SlfFileIdentity(dir.c_str(), &v2, &n2, &ctx), 0);
  // The counterpart to the equality above: v2 and n2 now hold the identity of dir itself, so a
  // call that gave every directory the same answer would fail here.
  EXPECT_NE(n1, n2);

  // Errors must come out as for a short path. ENAMETOOLONG is right only for the last row, where a
  // single component of 300 bytes exceeds the limit for a name.
  struct Failure
  {
    std::string path;
    int osError;
  } failures[] = {
      {dir + "/missing.msb", ENOENT},
      {dir + "/f.msb/below", ENOTDIR},
      {parent + "/nope/" + name + "/f.msb", ENOENT},
      {dir + "/" + std::string(300, 'x'), ENAMETOOLONG},
  };
  for (const auto &c : failures)
  {
    OsErrorContext e{};
    EXPECT_EQ(SlfFileKind(c.path.c_str(), &e), SLF_KIND_MISSING);
    // Prints only the tail, as the whole path runs to thousands of characters. substr throws when
    // its start lies past the end, so each path here must be at least as long as dir; the third
    // row is 11 characters longer.
    EXPECT_EQ(e.osError, ub4(c.osError)) << c.path.substr(dir.size());
    EXPECT_EQ(SlfFopen(c.path.c_str(), 0, 0, 0, 0, &e, 0), nullptr);
    EXPECT_EQ(e.osError, ub4(c.osError)) << c.path.substr(dir.size());
    EXPECT_LT(SlfAccess(c.path.c_str(), 0, 4, &e, 0), 0);
    EXPECT_EQ(slfDirOpen(c.path.c_str(), &e), nullptr);
  }
}

namespace
{
// Read and write system calls this process made so far, or -1 where the
// kernel does not count them.
struct IoCalls
{
  long reads = -1;
  long writes = -1;
};

IoCalls ioCalls()
{
  IoCalls c;
  std::ifstream in("/proc/self/io");
  std::string key;
  long value;
  // The file holds lines such as "syscr: 123". If it cannot be opened the loop does not run, and
  // both counts stay at -1.
  while (in >> key >> value)
    if (key == "syscr:")
      c.reads = value;
    else if (key == "syscw:")
      c.writes = value;
  return c;
}

// Mode is 0 for reading and 1 for reading and writing. A failed open is recorded without ending
// the test and null is returned, so the caller must check before using the handle.
SlfFile *openFile(const std::string &path, int mode)
{
  OsErrorContext ctx{};
  SlfFile *f = SlfFopen(path.c_str(), 0, 0, mode, 0, &ctx, 0);
  EXPECT_NE(f, nullptr) << path << ": " << ctx.errorText;
  return f;
}
} // namespace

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
  // A fixed seed makes each run repeat the same steps, so the step number in a failure message is
  // enough to find it again.
  unsigned long long seed = 12345;
  // A linear congruential generator giving values from 0 to bound - 1. The low bits of such a
  // generator repeat after short periods, so the upper ones are used.
  auto next = [&seed](unsigned long long bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  // 2048 is listed three times to be drawn in three of eight cases.
  const size_t lengths[] = {1, 7, 16, 2048, 2048, 2048, 5000, 300 * 1024};
  size_t pos = 0;
  std::string block;
  for (int step = 0; step < 3000; ++step)
  {
    switch (next(4))
    {
    case 0: // seek somewhere, sometimes just past the end
      // Reaches up to 99 bytes past the end, so later reads must return 0 and later writes leave a
      // gap.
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
      // A write past the end leaves a gap that reads as zeros. The model is extended the same way
      // first, as replace throws when its position lies beyond the string.
      if (pos > model.size())
        model.resize(pos, '\0');
      // Takes out only the bytes that exist and puts in the whole block, so a write across the end
      // lengthens the model: with size 10, position 8 and 5 bytes, 2 are replaced by 5 and the
      // size becomes 13.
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
      // A read across the end is short, and one at or past the end gives 0: with size 10 and
      // position 8, a request for 16 bytes returns 2.
      const size_t expect = pos >= model.size() ? 0 : std::min(n, model.size() - pos);
      ASSERT_EQ(SlfFread(f, block.data(), ub4(n), &ctx, 0), sb4(expect))
          << "step " << step << " at " << pos;
      // The position may lie past the end when nothing is expected, and compare would throw there.
      if (expect > 0)
      {
        ASSERT_TRUE(block.compare(0, expect, model, pos, expect) == 0)
            << "step " << step << " at " << pos;
      }
      pos += expect;
      break;
    }
    }
    // Checked after each step, since a read must advance by the bytes it returned and not by those
    // requested.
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
  // 3 GiB is 3221225472, more than a signed 32-bit position can hold, so the checks below fail if
  // an offset is narrowed on the way.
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
    // In the empty file this seek would lead before the start.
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
  // The file is still empty, so the write starts 100 bytes past its end and the new end is 103.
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
  } cases[] = {
      {0, {0, 0}},
      {1, {1, 0}},
      {2047, {2047, 0}},
      {2048, {2048, 0, 0}},
      {2049, {2048, 1, 0}},
      {4096, {2048, 2048, 0}},
      {256 * 1024 + 5, {}}, // crosses the read buffer's edge
  };
  for (auto &c : cases)
  {
    // An empty list means that the reads are worked out from the size: 256 * 1024 + 5 gives 128
    // full blocks, then 5, then 0. The other rows spell them out; after an exact multiple such as
    // 2048, only a read of 0 tells that the end was reached.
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
  // Longer than the input by 4096 bytes, so the writes replace bytes inside an existing file and
  // do not extend it.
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
  // Closed before the second count, so that the writes still held in the buffer are counted as
  // well.
  ASSERT_EQ(SlfFclose(out, &ctx, 0), 0);
  const IoCalls after = ioCalls();
  SlfFclose(in, &ctx, 0);
  // 2048 blocks each way; the reading of /proc/self/io itself adds a few.
  EXPECT_LT(after.reads - before.reads, 64);
  // One call per block would make 2048. Staying below 64 for 4 MiB means that an average call
  // moves more than 64 KiB.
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
  // Refused at once, not at the close: nothing is left in the buffer, so the close below succeeds.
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
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write beyond the
  // limit fails with EFBIG instead.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again, so
  // changing that would make the restore below fail.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  SlfFile *f = openFile(t / "f", 1);
  OsErrorContext ctx{};
  const std::string block = test::content(2048, 1);
  // The results are collected here and checked only after the limit is restored, because a failing
  // ASSERT would leave the test with the limit still in force. Four blocks make 8192 bytes, twice
  // the limit, yet each write is expected to succeed since it only reaches the buffer.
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

TEST(Replacement, ACopyBesideTheFileIsCommittedOrAbandoned)
{
  test::TempDir dir;
  const std::string file = dir / "lib.so";
  const std::string original = test::content(3 * 1024 * 1024 + 5, 7);
  test::writeFile(file, original);
  // An unusual mode, so that its presence after the commit shows it was carried over from the
  // original.
  ASSERT_EQ(chmod(file.c_str(), 0751), 0);

  char copy[8192];
  OsErrorContext ctx{};
  // A length of 0 means no hole: the whole file is copied.
  ASSERT_EQ(SlfReplaceBegin(file.c_str(), 0, 0, copy, sizeof copy, &ctx), 0);
  // rfind with position 0 tests for a prefix. The copy must lie in the directory of the file,
  // where a rename can put it in place without crossing file systems.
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
    // The last hole would end at 4000000, beyond the 3145733 bytes of the file, so its end is cut
    // to the size.
    const size_t end = std::min(size_t(offset + length), original.size());
    EXPECT_TRUE(bytes.substr(0, size_t(offset)) == original.substr(0, size_t(offset)));
    EXPECT_TRUE(bytes.substr(end) == original.substr(end));
    const std::string hole = bytes.substr(size_t(offset), end - size_t(offset));
    // Either form is accepted, but for the hole as a whole, not a mixture of the two.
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
  // The link lives in a directory of its own, so the path of the copy shows whether it was placed
  // beside the link or beside the target.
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
  // A refused begin must leave no unfinished copy behind, nor create the file that was missing.
  size_t entries = 0;
  for ([[maybe_unused]] const auto &e : test::fs::directory_iterator(dir.path))
    ++entries;
  EXPECT_EQ(entries, 1u); // the FIFO alone
}
