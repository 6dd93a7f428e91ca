// What a path names, links followed.
#include "zep_tool_api.h"
#include "support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Fills one temporary directory with a name of each kind, then runs a table through SlfFileKind
// and SlfFileKindText. Links are followed, so a link gives the kind of its target, and one that
// leads nowhere counts as missing. A missing name must leave the errno of the failed stat and the
// path in the context, while a found one must leave errorCode at 0.
TEST(FileKind, WhatAPathNamesWithLinksFollowed)
{
  test::TempDir t;
  test::writeFile(t / "file", "x");
  test::fs::create_directory(t.path / "dir");
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  test::fs::create_symlink("/dev/null", t / "device");
  test::fs::create_symlink("fifo", t / "link-to-fifo");
  // Link targets are relative to the link's own directory. This one names nothing there and ends
  // in ENOENT; the next names itself, so following it runs into ELOOP.
  test::fs::create_symlink("missing", t / "dangling");
  test::fs::create_symlink("self", t / "self");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = t / "socket";
  // Strictly less, so that the null strcpy adds still fits in sun_path; a long temporary directory
  // stops the test here.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // The bind alone makes the socket's name in the directory.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  test::fs::create_symlink("file", t / "link-to-file");
  struct Case
  {
    const char *name;
    sword kind;
    const char *text; // SlfFileKindText, for messages
    int osError;      // for SLF_KIND_MISSING
    // clang-format off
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
  // clang-format on
  for (const auto &c : cases)
  {
    // Fresh for each case, or an errorCode left by a missing name would fail the check on a later
    // one that exists.
    OsErrorContext ctx{};
    const std::string path = t / c.name;
    EXPECT_EQ(SlfFileKind(path.c_str(), &ctx), c.kind) << c.name;
    EXPECT_STREQ(SlfFileKindText(c.kind), c.text) << c.name;
    if (c.kind == SLF_KIND_MISSING)
    {
      EXPECT_STREQ(ctx.errorText, "stat failed") << c.name;
      EXPECT_EQ(ctx.osError, ub4(c.osError)) << c.name;
      // extraText has a fixed size: a longer path is expected cut to one byte less, which leaves
      // room for the null.
      EXPECT_EQ(std::string(ctx.extraText), path.substr(0, sizeof ctx.extraText - 1));
    }
    else
      EXPECT_EQ(ctx.errorCode, 0) << c.name;
  }
  close(sock);
}
