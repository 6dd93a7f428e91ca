// Where a collecting mode runs and where its report goes.
#include "base/run_options.h"

#include "base/error_context.h"
#include "base/home.h"

#include <cstring>
#include <string>

namespace
{
const char homeOption[] = "--home=";
constexpr size_t pathLimit = 8192 + 512; // a command-line word and more
const char logOption[] = "--log=";

// The value of an option word that begins with prefix, or null.
const char *valueOf(const char *word, const char *prefix)
{
  const size_t length = std::strlen(prefix);
  return std::strncmp(word, prefix, length) == 0 ? word + length : nullptr;
}

// Replaces argv[index], or the value after its prefix, by the absolute form.
// The new word lives until the process ends, as argv does.
void makeAbsolute(char **argv, int index, size_t prefixLength)
{
  const char *value = argv[index] + prefixLength;
  if (*value == 0)
    return; // the option's own check names the missing value
  static char absolute[pathLimit];
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (SlfAbsolutePath(value, absolute, sizeof absolute, &ctx) != 0)
    tarvekFailWith(&ctx, "Error: %s: the path cannot be made absolute\n", argv[index]);
  const std::string word = std::string(argv[index], prefixLength) + absolute;
  char *kept = static_cast<char *>(ss_mem_alc(word.size() + 1));
  if (!kept)
    tarvekFail("Error: out of memory\n");
  std::memcpy(kept, word.c_str(), word.size() + 1);
  argv[index] = kept;
}
} // namespace

void tarvekTakeRunOptions(int argc, char **argv, int first,
                          const char *const *pathOptions, int pathWord, bool allowLog)
{
  const char *home = nullptr;
  const char *log = nullptr;
  for (int i = first; i < argc; ++i)
  {
    if (const char *value = valueOf(argv[i], homeOption))
      home = value;
    else if (const char *named = valueOf(argv[i], logOption); named && allowLog)
      log = named;
  }
  if (home && *home == 0)
    tarvekFail("Error: --home= needs a directory\n");
  if (log && *log == 0)
    tarvekFail("Error: --log= needs a file name\n");
  if (log)
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    if (slzsetoutput(log, &ctx) != 0)
      tarvekFailWith(&ctx, "Error: Cannot write the log %s\n", log);
  }
  if (!home)
    return;
  if (pathWord > 0 && pathWord < argc)
    makeAbsolute(argv, pathWord, 0);
  for (int i = first; i < argc; ++i)
    for (const char *const *prefix = pathOptions; *prefix; ++prefix)
      if (valueOf(argv[i], *prefix))
        makeAbsolute(argv, i, std::strlen(*prefix));

  static char directory[pathLimit];
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (SlfAbsolutePath(home, directory, sizeof directory, &ctx) != 0 ||
      slzchdir(directory, &ctx) != 0)
    tarvekFailWith(&ctx, "Error: Cannot enter the data home %s\n", home);
  if (slzsetevar(TARVEK_HOME_VARIABLE, directory) != 0)
    tarvekFail("Error: Cannot set VELMAR_HOME to %s\n", directory);
}
