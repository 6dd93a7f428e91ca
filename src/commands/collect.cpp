// The Catalog of a collecting mode.
#include "commands/collect.h"

#include "base/error_context.h"
#include "catalog/walker.h"

// Allocates a catalog, fills it by walking the path list and passes its ownership to the caller;
// mode only names the caller in the failure message.
CatalogHolder tarvekCollect(char *pathList, const char *extensionList,
                            const char *mode)
{
  CatalogHolder catalog(tarvekAllocCatalog());
  if (!catalog)
    tarvekFail("Error: SlmMalloc failed in %s\n", mode);
  tarvekWalkPathList(pathList, extensionList, catalog.get());
  return catalog;
}
