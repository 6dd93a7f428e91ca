// Directory mode.
#include "catalog/directory_mode.h"

#include "catalog/walker.h"
#include "base/error_context.h"

// Lists the files selected by the path words: the catalog is filled by the walk, printed, then
// freed by hand, as no holder owns it.
void tarvekDirectory(int argc, char **argv)
{
  char pathList[TARVEK_MAX_FILENAME];
  const char *extensionList = tarvekTakePathWords(argc, argv, pathList);

  Catalog *catalog = tarvekAllocCatalog();
  if (!catalog)
    tarvekFail("Error: SlmMalloc failed in tarvekDirectory\n");
  tarvekWalkPathList(pathList, extensionList, catalog);
  tarvekListCatalog(catalog);
  tarvekFreeCatalog(catalog);
}
