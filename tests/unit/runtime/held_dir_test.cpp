// Writing below held directories (SlfDirHold ...): one-component names
// only, links never followed, a held directory renamed and replaced by a
// link still the one written into, no replace without being asked; and the
// names Windows would not keep, as every system tells them.
#include "zep_tool_api.h"
#include "support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace
{
namespace fs = test::fs;

// Counts the names directly in dir, hidden ones included, so a leftover temporary shows up. The
// iterator skips "." and "..", so an empty directory gives 0.
size_t entriesIn(const fs::path &dir)
{
  size_t n = 0;
  for (const auto &e : fs::directory_iterator(dir))
    n += e.path().filename() != "" ? 1 : 0;
  return n;
}
} // namespace

// Each name goes to all three calls that take one below a held directory. The backslash is refused
// too, though Linux would take "a\b" as a single plain name.
TEST(HeldDirectories, NamesAreOneComponent)
{
  test::TempDir t;
  OsErrorContext ctx{};
  SlfHeldDir *top = SlfDirHold(t.path.c_str(), &ctx);
  ASSERT_NE(top, nullptr) << ctx.errorText;
  for (const char *name : {"", ".", "..", "a/b", "a\\b", "/abs"})
  {
    SCOPED_TRACE(name);
    // Cleared before each call, so that ZEP_BAD_NAME can only come from the call that follows.
    ctx = {};
    EXPECT_EQ(SlfDirHoldAt(top, name, 1, &ctx), nullptr);
    EXPECT_EQ(ctx.errorCode, ZEP_BAD_NAME);
    sb8 volume = 0, number = 0;
    ctx = {};
    EXPECT_EQ(SlfWriteWholeAt(top, name, "x", 1, 1, &volume, &number, &ctx), -1);
    EXPECT_EQ(ctx.errorCode, ZEP_BAD_NAME);
    ctx = {};
    EXPECT_EQ(SlfFileIdentityAt(top, name, &volume, &number, &ctx), -1);
    EXPECT_EQ(ctx.errorCode, ZEP_BAD_NAME);
  }
  // Making and replacing were both asked for above, so an empty directory shows that the names
  // were refused before anything was created.
  EXPECT_EQ(entriesIn(t.path), 0u);
  SlfDirRelease(top);
}

// SlfWriteWholeAt gives 0 when the file was written and 1 when the name is taken and replacing was
// not asked for; in that case the old bytes stay.
TEST(HeldDirectories, WriteWholeAtReplacesOnlyWhenAsked)
{
  test::TempDir t;
  OsErrorContext ctx{};
  SlfHeldDir *top = SlfDirHold(t.path.c_str(), &ctx);
  ASSERT_NE(top, nullptr);
  sb8 volume = 0, number = 0;
  ASSERT_EQ(SlfWriteWholeAt(top, "f", "first", 5, 0, &volume, &number, &ctx), 0)
      << ctx.errorText;
  EXPECT_EQ(test::readFile(t / "f"), "first");
  sb8 pathVolume = 0, pathNumber = 0;
  ASSERT_EQ(SlfFileIdentity((t / "f").c_str(), &pathVolume, &pathNumber, &ctx), 0);
  // The identity handed back by the write must be the one a look-up by path finds, and below, the
  // one found through the held directory.
  EXPECT_EQ(volume, pathVolume);
  EXPECT_EQ(number, pathNumber);
  sb8 atVolume = 0, atNumber = 0;
  EXPECT_EQ(SlfFileIdentityAt(top, "f", &atVolume, &atNumber, &ctx), 0);
  EXPECT_EQ(atNumber, number);
  // A missing name gives 1, apart from the -1 of a refused name.
  EXPECT_EQ(SlfFileIdentityAt(top, "missing", &atVolume, &atNumber, &ctx), 1);

  EXPECT_EQ(SlfWriteWholeAt(top, "f", "second", 6, 0, &volume, &number, &ctx), 1);
  EXPECT_EQ(test::readFile(t / "f"), "first");
  EXPECT_EQ(SlfWriteWholeAt(top, "f", "third", 5, 1, &volume, &number, &ctx), 0);
  EXPECT_EQ(test::readFile(t / "f"), "third");
  // pathNumber still holds the first file's number, since the later look-ups went into other
  // variables.
  EXPECT_NE(number, pathNumber);    // a new file took the name
  EXPECT_EQ(entriesIn(t.path), 1u); // no temporary left
  SlfDirRelease(top);
}

TEST(HeldDirectories, HoldAtNeverFollowsALink)
{
  test::TempDir t, elsewhere;
  fs::create_directory_symlink(elsewhere.path, t.path / "link");
  test::writeFile(t / "file", "a file");
  OsErrorContext ctx{};
  SlfHeldDir *top = SlfDirHold(t.path.c_str(), &ctx);
  ASSERT_NE(top, nullptr);
  // A link is refused with ELOOP whether or not making is asked for, even though it leads to a
  // real directory. For a plain file the errno depends on make: EEXIST when making was tried,
  // ENOTDIR when only opening. A missing name is listed without make only, as with it the
  // directory would be created.
  struct Case
  {
    const char *name;
    int make;
    sb4 code;
    ub4 osError;
    // clang-format off
  } const cases[] = {
      {"link", 1, ZEP_LINK_REFUSED, ELOOP},
      {"link", 0, ZEP_LINK_REFUSED, ELOOP},
      {"file", 1, ZEP_DIR_OPEN_FAILED, EEXIST},
      {"file", 0, ZEP_DIR_OPEN_FAILED, ENOTDIR},
      {"missing", 0, ZEP_DIR_OPEN_FAILED, ENOENT},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + (c.make ? " made" : ""));
    ctx = {};
    EXPECT_EQ(SlfDirHoldAt(top, c.name, c.make, &ctx), nullptr);
    EXPECT_EQ(ctx.errorCode, c.code);
    EXPECT_EQ(ctx.osError, c.osError);
    // Only the name was passed in, yet the context must carry the full path, joined from the held
    // directory's path and the name.
    EXPECT_EQ(std::string(ctx.extraText), t / c.name);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path));
  SlfDirRelease(top);
}

// The directory is renamed and a link to another directory takes its name
// while it is held: what is written below it lands in it, under its new
// name, and never through the link.
TEST(HeldDirectories, AHeldDirectoryMovedAwayIsStillTheOneWrittenInto)
{
  test::TempDir t, elsewhere;
  OsErrorContext ctx{};
  SlfHeldDir *top = SlfDirHold(t.path.c_str(), &ctx);
  ASSERT_NE(top, nullptr);
  SlfHeldDir *d = SlfDirHoldAt(top, "d", 1, &ctx);
  ASSERT_NE(d, nullptr) << ctx.errorText;
  EXPECT_EQ(std::string(SlfHeldPath(d)), t / "d");
  // The rename comes first because it frees the name "d" for the link. From here the path t/d
  // leads to elsewhere, and only the held d still reaches the moved directory.
  fs::rename(t / "d", t / "moved");
  fs::create_directory_symlink(elsewhere.path, t / "d");
  // A call that went by d's stored path would make "e" in elsewhere, which the emptiness check
  // below would catch.
  SlfHeldDir *e = SlfDirHoldAt(d, "e", 1, &ctx);
  ASSERT_NE(e, nullptr) << ctx.errorText;
  sb8 volume = 0, number = 0;
  EXPECT_EQ(SlfWriteWholeAt(e, "f", "bytes", 5, 0, &volume, &number, &ctx), 0);
  EXPECT_EQ(test::readFile(t / "moved/e/f"), "bytes");
  EXPECT_TRUE(fs::is_empty(elsewhere.path));
  SlfDirRelease(e);
  SlfDirRelease(d);
  SlfDirRelease(top);
}

TEST(WindowsNames, WhatWindowsWouldNotKeep)
{
  // Device names match in any case and by the part before the first dot, less trailing blanks:
  // "Nul.tar.gz" and "aux .msb" are caught, "console" and "con2.txt" are not. COM and LPT need
  // exactly one digit from 1 up, so COM0, COM10 and a bare LPT pass. A superscript one (C2 B9)
  // counts as a digit, while C2 B4 shares only its first byte and passes. "." and ".." pass
  // despite the final dot, but "..." does not.
  struct Case
  {
    const char *part;
    const char *why; // the start of the reason, or null
    // clang-format off
  } const cases[] = {
      {"a.", "Windows drops a dot"},
      {"a ", "Windows drops a blank"},
      {"...", "Windows drops a dot"},
      {"CON", "Windows takes it for a device"},
      {"con.txt", "Windows takes it for a device"},
      {"Nul.tar.gz", "Windows takes it for a device"},
      {"aux .msb", "Windows takes it for a device"},
      {"COM1", "Windows takes it for a device"},
      {"lpt9.x", "Windows takes it for a device"},
      {"COM\xC2\xB9", "Windows takes it for a device"},
      {"conin$", "Windows takes it for a device"},
      {"a:b", "Windows forbids"},
      {"a<b", "Windows forbids"},
      {"a>b", "Windows forbids"},
      {"a\"b", "Windows forbids"},
      {"a|b", "Windows forbids"},
      {"a?b", "Windows forbids"},
      {"a*b", "Windows forbids"},
      {"a\tb", "Windows forbids"},
      {".", nullptr},
      {"..", nullptr},
      {"COM0", nullptr},
      {"COM10", nullptr},
      {"LPT", nullptr},
      {"con2.txt", nullptr},
      {"console", nullptr},
      {".hidden", nullptr},
      {"a.b", nullptr},
      {"caf\xC3\xA9", nullptr},
      {"COM\xC2\xB4", nullptr},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.part);
    const char *why = SlfWindowsNameProblem(c.part);
    if (!c.why)
      EXPECT_EQ(why, nullptr) << why;
    else
    {
      ASSERT_NE(why, nullptr);
      // rfind from position 0 can match only at the start, so the reason may go on after the
      // listed words.
      EXPECT_EQ(std::string(why).rfind(c.why, 0), 0u) << why;
    }
  }
}
