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
} // namespace

const char *tarvekTakePathWords(int argc, char **argv, char *pathList)
{
  if (!(argc >= 3))
    tarvekPreconditionFailed("argc >= 3");
  requireFits(argv[2], "lstlen(argv[2]) < sizeof(pathList)");
  std::strcpy(pathList, argv[2]);
  return optionalWord(argc, argv, 3, "lstlen(argv[3]) < TARVEK_MAX_FILENAME");
}

void tarvekTakePrefixWord(int argc, char **argv, char *symbolPrefix)
{
  const char *word =
      optionalWord(argc, argv, 4, "lstlen(argv[4]) < sizeof(comp)");
  if (word && !tarvekValidPrefix(word))
    tarvekPreconditionFailed("argv[4] is empty or a C identifier");
  std::strcpy(symbolPrefix, word ? word : "zepei");
}

const char *tarvekTakeStoreWords(int argc, char **argv, char *libraryPath,
                                 char *pathList)
{
  if (!(argc >= 4))
    tarvekPreconditionFailed("argc >= 4");
  requireFits(argv[2], "lstlen(argv[2]) < sizeof(objectFile)");
  requireFits(argv[3], "lstlen(argv[3]) < sizeof(pathList)");
  std::strcpy(libraryPath, argv[2]);
  std::strcpy(pathList, argv[3]);
  return optionalWord(argc, argv, 4, "lstlen(argv[4]) < TARVEK_MAX_FILENAME");
}
