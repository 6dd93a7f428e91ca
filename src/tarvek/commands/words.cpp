// The words of the collecting modes.
#include "commands/words.h"

#include "base/error_context.h"
#include "image/create.h"

#include <cstring>

namespace
{
// Ends the run naming the condition unless the word fits its buffer.
void requireFits(const char *word, const char *condition)
{
  if (!(std::strlen(word) < TARVEK_MAX_FILENAME))
    tarvekPreconditionFailed(condition);
}

// Word `index`, checked to fit, or null when the command line ends before it.
const char *optionalWord(int argc, char **argv, int index, const char *condition)
{
  if (argc <= index)
    return nullptr;
  requireFits(argv[index], condition);
  return argv[index];
}

// An option where a word of its own is read would be taken as that word
// (an extension list "--exclude=x" takes no file): the run stops instead.
void refuseOption(const char *word, const char *what, const char *empty)
{
  if (word && std::strncmp(word, "--", 2) == 0)
    tarvekFail("Error: %s stands where the %s goes; options come after the "
               "usual words: give %s for no %s\n",
               word, what, empty, what);
}
} // namespace

const char *tarvekTakePathWords(int argc, char **argv, char *pathList)
{
  if (!(argc >= 3))
    tarvekPreconditionFailed("argc >= 3");
  requireFits(argv[2], "lstlen(argv[2]) < sizeof(pathList)");
  std::strcpy(pathList, argv[2]);
  const char *extensions =
      optionalWord(argc, argv, 3, "lstlen(argv[3]) < TARVEK_MAX_FILENAME");
  refuseOption(extensions, "extension list", "\"\"");
  return extensions;
}

void tarvekTakePrefixWord(int argc, char **argv, char *symbolPrefix)
{
  const char *word = optionalWord(argc, argv, 4, "lstlen(argv[4]) < sizeof(comp)");
  if (word && std::strncmp(word, "--", 2) == 0)
    refuseOption(word, "symbol prefix", "zepei");
  if (word && !tarvekValidPrefix(word))
  {
    tarvekPrintStderr(
        "tarvek: precondition failed: argv[4] is empty or a C identifier\n");
    tarvekSay("the symbol prefix \"%s\" may hold only ASCII letters, digits "
              "and _, and may not begin with a digit (it begins the names of "
              "the generated functions: zepeiInit for zepei)",
              word);
    slzexit(2);
  }
  std::strcpy(symbolPrefix, word ? word : "zepei");
}

const char *tarvekTakeStoreWords(int argc, char **argv, char *libraryPath, char *pathList)
{
  if (!(argc >= 4))
    tarvekPreconditionFailed("argc >= 4");
  requireFits(argv[2], "lstlen(argv[2]) < sizeof(objectFile)");
  requireFits(argv[3], "lstlen(argv[3]) < sizeof(pathList)");
  std::strcpy(libraryPath, argv[2]);
  std::strcpy(pathList, argv[3]);
  const char *extensions =
      optionalWord(argc, argv, 4, "lstlen(argv[4]) < TARVEK_MAX_FILENAME");
  refuseOption(extensions, "extension list", "\"\"");
  return extensions;
}
