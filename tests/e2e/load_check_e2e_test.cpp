// zepcat -k loads the library in a child process; a library whose
// initialisation never returns must not hold zepcat forever.
#include "e2e.h"

#include <gtest/gtest.h>
#include <string>

using e2e::quote;

namespace
{
class LoadCheck : public e2e::HomeTest
{
};
} // namespace

TEST_F(LoadCheck, AnInitialisationThatNeverReturnsIsEndedAtTheLimit)
{
  test::writeFile(home / "m/a.msb", "aaaa");
  auto create = e2e::tarvek(home.str(), "-c m > " + quote(out / "zepei.c"), env());
  ASSERT_EQ(create.status, 0) << create.out;
  test::writeFile(out / "hang.c", "#include <unistd.h>\n"
                                  "__attribute__((constructor)) static void hang(void)\n"
                                  "{\n  for (;;)\n    pause();\n}\n");
  const std::string library = out / "libzepei.so";
  auto b = test::run("cc -O2 -shared -fPIC -I " + quote(e2e::stage + "/include") + " " +
                     quote(out / "zepei.c") + " " + quote(out / "hang.c") + " -L " +
                     quote(e2e::stage + "/lib") + " -lzep -o " + quote(library));
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_EQ(e2e::tarvek(home.str(), "-s " + quote(library) + " m", env()).status, 0);

  struct Case
  {
    const char *how;  // the option or the environment
    const char *said; // the limit the message names
  };
  for (const Case &c : {Case{"--limit=1", "1 s"}, Case{"ZEPCAT_LIMIT=2", "2 s"}})
  {
    SCOPED_TRACE(c.how);
    const bool option = std::string(c.how).rfind("--", 0) == 0;
    auto k = test::run((option ? "" : std::string("env ") + c.how + " ") +
                       quote(e2e::zepcatBin) + " -L " + quote(library) + " -k" +
                       (option ? std::string(" ") + c.how : ""));
    EXPECT_EQ(k.status, 1);
    EXPECT_EQ(k.err,
              std::string("zepcat: the library's initialisation did not return within ") +
                  c.said + "\n");
    EXPECT_EQ(k.out, "");
  }
  // A limit that is no number of seconds is a usage error.
  for (const char *bad : {"--limit=0", "--limit=x", "--limit="})
    EXPECT_EQ(e2e::zepcat(library, std::string("-k ") + bad).status, 2) << bad;
  EXPECT_EQ(e2e::zepcat(library, "-l --limit=5").status, 2);
}
