// A data library must export the functions the runtime looks up by name.
// Linked without them (hidden visibility here, as an MSVC-style linker does
// on Windows) it would be filled and listed like any other and fail only in
// the program that opens it; the store and zepcat -k say so first.
#include "e2e.h"

#include <gtest/gtest.h>
#include <string>

using e2e::quote;
using e2e::tarvek;

namespace
{
class Exports : public e2e::HomeTest
{
protected:
  void SetUp() override
  {
    HomeTest::SetUp();
    test::writeFile(home / "m/a.msb", "aaaa");
    test::writeFile(home / "m/b.msb", "bbbbbbbb");
  }
  // -c with the prefix, then the source compiled with flags into file.
  std::string build(const std::string &prefix, const std::string &flags,
                    const std::string &file, const std::string &compiler = "cc")
  {
    auto c =
        tarvek(home.str(), "-c m \"\" " + prefix + " > " + quote(out / "zepei.c"), env());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    auto b = e2e::compile(out / "zepei.c", out / file, compiler, "-O2 " + flags);
    EXPECT_EQ(b.status, 0) << b.out << b.err;
    return out / file;
  }
  test::Run store(const std::string &library, const std::string &options = "")
  {
    return tarvek(home.str(), "-s " + quote(library) + " m \"\" " + options, env());
  }
};
} // namespace

// Every way of building the generated source that exports what the runtime
// looks up is filled and opened; the ones that do not are refused before a
// byte is written, with the missing names.
TEST_F(Exports, TheStoreRefusesALibraryWithoutTheLookedUpFunctions)
{
  struct Case
  {
    const char *prefix;
    const char *flags;
    const char *compiler;
    const char *missing; // null: the store succeeds
  };
  // clang-format off
  const Case cases[] = {
      {"zepei", "", "cc", nullptr},
      {"zepei", "-fvisibility=hidden", "cc", "zepeiInit, zepeiGetNumFiles, zepeiGetFileName"},
      {"zepei", "-fvisibility=hidden -DZEP_DATA_LIBRARY=zepei -Wall -Wextra -Werror", "cc",
       nullptr},
      {"zepei", "-fvisibility=hidden -DZEP_DATA_LIBRARY=zepei -Wall -Wextra -Werror", "clang",
       nullptr},
      // The prefix is the one the exports show.
      {"cfg", "-fvisibility=hidden -DZEP_DATA_LIBRARY=cfg", "cc", nullptr},
      // One export of the set names the prefix whose other two are missing.
      {"cfg", "-fvisibility=hidden -DZEP_DATA_LIBRARY=cfg -DcfgGetNumFiles=hiddenCount", "cc",
       "cfgGetNumFiles"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.flags + " " + c.compiler);
    const std::string library = build(c.prefix, c.flags, "libdata.so", c.compiler);
    const std::string before = test::readFile(library);
    for (const char *options : {"--check", ""})
    {
      auto s = store(library, options);
      if (!c.missing)
      {
        EXPECT_EQ(s.status, 0) << s.out;
        continue;
      }
      EXPECT_EQ(s.status, 1) << s.out;
      EXPECT_NE(s.out.find("Error: " + library + " does not export " + c.missing +
                           ", which the runtime looks up by name"),
                std::string::npos)
          << s.out;
      EXPECT_EQ(test::readFile(library), before);
    }
    if (!c.missing)
    {
      auto k = test::run(quote(e2e::zepcatBin) + " -L " + quote(library) + " -p " +
                         c.prefix + " -k");
      EXPECT_EQ(k.status, 0) << k.err;
    }
  }
}

// A library filled elsewhere but linked without the exports: zepcat lists
// it, and -k says why no program can open it instead of "ok".
TEST_F(Exports, CheckNamesTheMissingExportsOfAFilledLibrary)
{
  const std::string good = build("zepei", "-DZEP_DATA_LIBRARY=zepei", "libgood.so");
  ASSERT_EQ(store(good).status, 0);
  const std::string bad = build("zepei", "-fvisibility=hidden", "libzepei.so");
  // The filled buffer moved into the library without exports.
  std::string filled = test::readFile(good);
  std::string target = test::readFile(bad);
  const size_t from = e2e::markerOffset(filled), to = e2e::markerOffset(target);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const size_t bytes = 4 * size_t(e2e::word(filled, from + 28));
  target.replace(to, bytes, filled.substr(from, bytes));
  test::writeFile(bad, target);

  auto l = e2e::zepcat(bad, "-l");
  EXPECT_EQ(l.status, 0) << l.err;
  auto k = e2e::zepcat(bad, "-k");
  EXPECT_EQ(k.status, 1);
  EXPECT_EQ(k.out, "");
  EXPECT_NE(
      k.err.find("does not export zepeiInit, zepeiGetNumFiles, zepeiGetFileName, so "
                 "no program can open it (code 2)"),
      std::string::npos)
      << k.err;
}
