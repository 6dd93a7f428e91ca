// The dispatcher, the usage text and the error block.
#include "front/dispatch.h"
#include "base/error_context.h"
#include "support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Shared between the fakes and dispatch(): each fake overwrites it, and dispatch() presets it to
// "usage", so that word surviving a call means no mode function ran.
std::string ran;
// What fakeReport returns. The mode table sets it to 7, so a status of 7 there can only have come
// through from the report and not from a fixed success value.
int reportStatus = 0;

// The first three fakes return nothing, so the status 0 expected for their modes is supplied by
// the dispatcher itself.
void fakeCreate(int, char **) { ran = "create"; }
void fakeStore(int, char **) { ran = "store"; }
void fakeDirectory(int, char **) { ran = "directory"; }
// Records the word it was given, so the test also sees that argv reaches the report unchanged:
// "-time" gives "report:-time". It reads argv[1] unchecked and so needs a word after the program
// name.
int fakeReport(int, char **argv)
{
  ran = std::string("report:") + argv[1];
  return reportStatus;
}
// Filled by position. The first three functions share one signature, so the compiler would accept
// them in a wrong order; the mode table below is what would show it.
const TarvekModes fakes = {fakeCreate, fakeStore, fakeDirectory, fakeReport};

// Holds copies, so results of several calls can be compared after the shared variable and the
// capture have moved on.
struct Dispatched
{
  int status;
  std::string ran;
  std::string out;
};

// Takes the words by value because argv needs writable characters; the pointers stay good for the
// call since the vector is not changed after they are taken.
Dispatched dispatch(std::vector<std::string> words)
{
  std::vector<char *> argv;
  for (auto &w : words)
    argv.push_back(w.data());
  // Ends argv with a null pointer as main receives it. The count passed on is words.size(), which
  // leaves this extra element out.
  argv.push_back(nullptr);
  ran = "usage";
  testing::internal::CaptureStdout();
  int status = tarvekDispatch(int(words.size()), argv.data(), &fakes);
  std::string out = testing::internal::GetCapturedStdout();
  return {status, ran, out};
}
} // namespace

TEST(Usage, IsTheWholeTextWithTheProgramNameAsTyped)
{
  auto d = dispatch({"/opt/velmar/bin/tarvek"});
  EXPECT_EQ(d.status, -1);
  // The whole output is compared, so a change of wording or spacing in the usage text needs the
  // same change in usage.txt.
  EXPECT_EQ(d.out, test::readFile(TARVEK_TEST_DATA "/usage.txt"));
}

TEST(Usage, HelpDescribesTheToolAndVersionIsTheRuntimesLine)
{
  auto help = dispatch({"tarvek", "--help"});
  EXPECT_EQ(help.status, 0);
  // Every mode and option, the limits, the advice on relative paths and an
  // example of each mode.
  for (const char *part : {"-c DIRS",
                           "-s LIBRARY DIRS",
                           "-d DIRS",
                           "-v, -t",
                           "--exclude=PATTERN",
                           "--reserve=ROOM",
                           "--check",
                           "--build",
                           "--separator=C",
                           "--source=FILE",
                           "--allow-empty",
                           "VELMAR_HOME",
                           "VEL_TZFILE",
                           "4096 files",
                           "2147418112 bytes",
                           "8192 bytes",
                           "relative to the data home",
                           "tarvek -d \"rdbms/mesg",
                           "tarvek -c \"rdbms/mesg",
                           "tarvek -s libzepei.so",
                           "tarvek -t"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  // A wrong command line still prints the usage text.
  auto usage = dispatch({"tarvek"});
  EXPECT_EQ(usage.status, -1);
  // Searching backwards from position 0 can match only at the very start, so 0 means "begins
  // with"; the other rfind checks here work the same way.
  EXPECT_EQ(usage.out.rfind("Usage: tarvek -c <space separated dir list>", 0), 0u);
  EXPECT_NE(help.out, usage.out);
  auto version = dispatch({"tarvek", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, ZEPPGetLibClientVersionBanner());
}

// Covers a missing second character, unknown letters and wrong case as well as longer words:
// "-create" selects by its 'c' just as "-c" does, while "-C" gets the usage text and -1.
TEST(Dispatch, SecondCharacterOfWordOneSelectsTheMode)
{
  struct Case
  {
    std::vector<std::string> words;
    int status;
    // "usage" also stands for --help and --version, because neither calls a fake; the status 0
    // tells them from a wrong command line.
    const char *ran;
    // clang-format off
  } cases[] = {
      {{"tarvek", "c"}, -1, "usage"},
      {{"tarvek", "-"}, -1, "usage"},
      {{"tarvek", "-x"}, -1, "usage"},
      {{"tarvek", "-e"}, -1, "usage"},
      {{"tarvek", "-u"}, -1, "usage"},
      {{"tarvek", "-C"}, -1, "usage"},
      {{"tarvek", "-V"}, -1, "usage"},
      {{"tarvek", ""}, -1, "usage"},
      {{"tarvek", "-c"}, 0, "create"},
      {{"tarvek", "-create", "a"}, 0, "create"},
      {{"tarvek", "-dir"}, 0, "directory"},
      {{"tarvek", "-store"}, 0, "store"},
      {{"tarvek", "-time"}, 7, "report:-time"},
      {{"tarvek", "-verbose", "extra", "words"}, 7, "report:-verbose"},
      {{"tarvek", "-t"}, 7, "report:-t"},
      // Only the two whole long words are taken as such.
      {{"tarvek", "--help"}, 0, "usage"},
      {{"tarvek", "--version", "extra"}, 0, "usage"},
      {{"tarvek", "--helpme"}, -1, "usage"},
      {{"tarvek", "--verbose"}, -1, "usage"},
      {{"tarvek", "--Version"}, -1, "usage"},
  };
  // clang-format on
  reportStatus = 7;
  for (const auto &c : cases)
  {
    auto d = dispatch(c.words);
    EXPECT_EQ(d.status, c.status) << c.words[1];
    EXPECT_EQ(d.ran, c.ran) << c.words[1];
    // The fakes print nothing, so output must be present exactly when no fake ran.
    EXPECT_EQ(d.out.empty(), std::string(c.ran) != "usage") << c.words[1];
  }
}

namespace
{
OsErrorContext record(sb4 code, const char *text, const char *detail, const char *extra,
                      ub4 osError)
{
  // Cleared as a whole first, so the bytes behind each copied text are zero and an empty argument
  // leaves an empty field.
  OsErrorContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.errorCode = code;
  std::strcpy(ctx.errorText, text);
  std::strcpy(ctx.detailText, detail);
  std::strcpy(ctx.extraText, extra);
  ctx.osError = osError;
  return ctx;
}

std::string block(const OsErrorContext &ctx)
{
  char buffer[TARVEK_ERROR_BLOCK];
  // Filled with a nonzero byte so that a terminator found afterwards must have been written by the
  // formatter; strnlen returns the full size if there is none.
  std::memset(buffer, 'Z', sizeof buffer);
  tarvekFormatError(&ctx, buffer);
  EXPECT_LT(strnlen(buffer, sizeof buffer), sizeof buffer);
  return buffer;
}
} // namespace

TEST(ErrorBlock, LinesFollowTheRecord)
{
  // Code -1 replaces the first two lines with the internal error heading, so "ignored" and ENOENT
  // do not appear. An empty extra text drops the VEL-27303 line, but an empty detail still gives a
  // VEL-27302 line. System error 0 prints as E0.
  struct Case
  {
    OsErrorContext ctx;
    std::string expected;
    // clang-format off
  } cases[] = {
      {record(2, "open failed", "SlfFopen", "/x/a.msb", ENOENT),
       "VEL-27300: open failed, ENOENT\n"
       "VEL-27301: No such file or directory\n"
       "VEL-27302: SlfFopen\n"
       "VEL-27303: /x/a.msb\n"},
      {record(-1, "ignored", "detail", "extra", ENOENT),
       "TARVEK INTERNAL ERROR\nVEL-27302: detail\nVEL-27303: extra\n"},
      {record(-1, "ignored", "detail", "", ENOENT),
       "TARVEK INTERNAL ERROR\nVEL-27302: detail\n"},
      // no system message: the VEL-27302 line follows directly
      {record(3, "close failed", "SlfFclose", "", 0),
       "VEL-27300: close failed, E0\nVEL-27302: SlfFclose\n"},
      {record(2, "open failed", "", "", EACCES),
       "VEL-27300: open failed, EACCES\n"
       "VEL-27301: Permission denied\n"
       "VEL-27302: \n"},
  };
  // clang-format on
  for (const auto &c : cases)
    EXPECT_EQ(block(c.ctx), c.expected);
}

TEST(ErrorBlock, ClearingTouchesOnlyCodeAndExtraText)
{
  OsErrorContext ctx = record(9, "kept text", "kept", "gone", ENOENT);
  tarvekClearError(&ctx);
  EXPECT_EQ(ctx.errorCode, 0);
  EXPECT_STREQ(ctx.errorText, "kept text");
  // The system error and detail survive the clearing and are still printed; only the VEL-27303
  // line goes, as its text is now empty. Code 0 is laid out like the positive codes.
  EXPECT_EQ(block(ctx), "VEL-27300: kept text, ENOENT\n"
                        "VEL-27301: No such file or directory\n"
                        "VEL-27302: kept\n");
}

TEST(ErrorBlock, UnterminatedFieldsStayWithinTheBlock)
{
  OsErrorContext ctx;
  // Leaves no zero byte in the text fields, so the formatter has to stop at its own limits. The
  // two numbers are set afterwards, since the fill would give them meaningless values.
  std::memset(&ctx, 'x', sizeof ctx);
  ctx.errorCode = 4;
  ctx.osError = ENOENT;
  std::string b = block(ctx);
  // The text right behind the run of x fixes its length: 33 characters here, then 13 and 162
  // below, neither more nor fewer.
  EXPECT_EQ(b.rfind("VEL-27300: " + std::string(33, 'x') + ", ENOENT\n", 0), 0u);
  EXPECT_NE(b.find("VEL-27302: " + std::string(13, 'x') + "\n"), std::string::npos);
  EXPECT_NE(b.find("VEL-27303: " + std::string(162, 'x') + "\n"), std::string::npos);
}
