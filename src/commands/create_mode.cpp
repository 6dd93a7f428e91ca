// The create mode.
#include "commands/create_mode.h"

#include "catalog/packable.h"
#include "commands/collect.h"
#include "commands/words.h"
#include "image/create.h"

void tarvekCreate(int argc, char **argv)
{
  char pathList[TARVEK_MAX_FILENAME];
  char symbolPrefix[TARVEK_MAX_FILENAME];
  const char *extensionList = tarvekTakePathWords(argc, argv, pathList);
  tarvekTakePrefixWord(argc, argv, symbolPrefix);
  // Options are read before the walk, so a bad one costs nothing.
  const TarvekRoom room = tarvekCreateOptions(argc, argv, 5);
  CatalogHolder catalog = tarvekCollect(pathList, extensionList, "tarvekCreates");
  tarvekCheckPackable(catalog.get());
  tarvekGenerate(catalog.get(), symbolPrefix, room);
}
