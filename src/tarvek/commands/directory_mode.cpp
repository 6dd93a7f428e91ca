// Directory mode.
#include "commands/directory_mode.h"

#include "commands/collect.h"
#include "commands/words.h"

// Collects a Catalog through the shared walk and lists it; excludes are taken first, since the
// walk applies them.
void tarvekDirectory(int argc, char **argv)
{
  char pathList[TARVEK_MAX_FILENAME];
  const char *extensionList = tarvekTakePathWords(argc, argv, pathList);
  tarvekTakeExcludes(argc, argv, 4);
  CatalogHolder catalog = tarvekCollect(pathList, extensionList, "tarvekDirectory");
  tarvekListCatalog(catalog.get());
}
