// The Catalog of a collecting mode.
#include "commands/collect.h"

#include "base/error_context.h"
#include "catalog/walker.h"

CatalogHolder tarvekCollect(char *pathList, const char *extensionList,
                            const char *mode, std::vector<std::string> *reads)
{
  CatalogHolder catalog(tarvekAllocCatalog());
  if (!catalog)
    tarvekFail("Error: SlmMalloc failed in %s\n", mode);
  tarvekRecordReads(reads);
  tarvekWalkPathList(pathList, extensionList, catalog.get());
  tarvekRecordReads(nullptr);
  return catalog;
}
