// Directory mode.
#include "catalog/directory_mode.h"

#include "catalog/walker.h"
#include "front/error_context.h"

#include <cstring>

// Prints the catalog of the files a path list selects. The words from argv are checked first, then
// one catalog is allocated, filled by the walk, listed and freed.
void tarvekDirectory(int argc, char **argv)
{
  char pathList[TARVEK_MAX_FILENAME];
  if (!(argc >= 3))
    tarvekPreconditionFailed("argc >= 3");
  // The length must be strictly smaller than the buffer, because strcpy also writes the closing
  // NUL.
  if (!(std::strlen(argv[2]) < sizeof pathList))
    tarvekPreconditionFailed("lstlen(argv[2]) < sizeof(pathList)");
  std::strcpy(pathList, argv[2]);
  const char *extensionList = nullptr;
  if (argc > 3)
  {
    if (!(std::strlen(argv[3]) < TARVEK_MAX_FILENAME))
      tarvekPreconditionFailed("lstlen(argv[3]) < TARVEK_MAX_FILENAME");
    extensionList = argv[3];
  }

  Catalog *catalog = tarvekAllocCatalog();
  if (!catalog)
    tarvekFail("Error: SlmMalloc failed in tarvekDirectory\n");
  tarvekWalkPathList(pathList, extensionList, catalog);
  tarvekListCatalog(catalog);
  tarvekFreeCatalog(catalog);
}
