// The words of the collecting modes.
#include "commands/words.h"

#include "base/error_context.h"
#include "image/create.h"

#include <cstring>

// Takes the leading words of the collecting modes from argv, testing each length before the copy.
// Each output buffer must hold TARVEK_MAX_FILENAME bytes, as its size is not passed. The extension
// list is not copied: the result points into argv, or is null when that word is absent.
const char *tarvekTakePathWords(int argc, char **argv, char *pathList)
{
  if (!(argc >= 3))
    tarvekPreconditionFailed("argc >= 3");
  if (!(std::strlen(argv[2]) < TARVEK_MAX_FILENAME))
    tarvekPreconditionFailed("lstlen(argv[2]) < sizeof(pathList)");
  std::strcpy(pathList, argv[2]);
  if (argc <= 3)
    return nullptr;
  if (!(std::strlen(argv[3]) < TARVEK_MAX_FILENAME))
    tarvekPreconditionFailed("lstlen(argv[3]) < TARVEK_MAX_FILENAME");
  return argv[3];
}

// With argc 4 or less the prefix is "zepei"; from argc 5 on argv[4] is used, after it passes both
// the length test and tarvekValidPrefix.
void tarvekTakePrefixWord(int argc, char **argv, char *symbolPrefix)
{
  if (argc <= 4)
  {
    std::strcpy(symbolPrefix, "zepei");
    return;
  }
  if (!(std::strlen(argv[4]) < TARVEK_MAX_FILENAME))
    tarvekPreconditionFailed("lstlen(argv[4]) < sizeof(comp)");
  if (!tarvekValidPrefix(argv[4]))
    tarvekPreconditionFailed("argv[4] is empty or a C identifier");
  std::strcpy(symbolPrefix, argv[4]);
}

// The library path takes argv[2], so the path list and the extension list each sit one place later
// than in tarvekTakePathWords, and argc must be at least 4.
const char *tarvekTakeStoreWords(int argc, char **argv, char *libraryPath,
                                 char *pathList)
{
  if (!(argc >= 4))
    tarvekPreconditionFailed("argc >= 4");
  if (!(std::strlen(argv[2]) < TARVEK_MAX_FILENAME))
    tarvekPreconditionFailed("lstlen(argv[2]) < sizeof(objectFile)");
  if (!(std::strlen(argv[3]) < TARVEK_MAX_FILENAME))
    tarvekPreconditionFailed("lstlen(argv[3]) < sizeof(pathList)");
  std::strcpy(libraryPath, argv[2]);
  std::strcpy(pathList, argv[3]);
  if (argc <= 4)
    return nullptr;
  if (!(std::strlen(argv[4]) < TARVEK_MAX_FILENAME))
    tarvekPreconditionFailed("lstlen(argv[4]) < TARVEK_MAX_FILENAME");
  return argv[4];
}
