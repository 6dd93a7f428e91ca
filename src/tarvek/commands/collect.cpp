// The Catalog of a collecting mode.
#include "commands/collect.h"

#include "base/error_context.h"
#include "catalog/exclude.h"
#include "catalog/walker.h"

// Allocates a Catalog, has the walker fill it and hands ownership to the caller. Paths are
// recorded into reads during the walk alone, so the walker does not keep a pointer to the caller's
// vector. Exclude patterns must be set through tarvekTakeExcludes before this call, because the
// walk applies them.
CatalogHolder tarvekCollect(char *pathList, const char *extensionList, const char *mode,
                            std::vector<std::string> *reads)
{
  CatalogHolder catalog(tarvekAllocCatalog());
  if (!catalog)
    tarvekFail("Error: SlmMalloc failed in %s\n", mode);
  tarvekRecordReads(reads);
  tarvekWalkPathList(pathList, extensionList, catalog.get());
  tarvekRecordReads(nullptr);
  if (tarvekDataFileCount(catalog.get()) == 0)
  {
    // Both notes leave the run going: the caller still gets the Catalog and decides whether an
    // empty one is a failure.
    if (tarvekExcludedCount() > 0)
      tarvekSay("no data file is collected (time-zone files aside): the "
                "--exclude patterns left out all %u found",
                tarvekExcludedCount());
    else
      tarvekSay("no data file is collected (time-zone files aside): check the "
                "dir list, the extension list and the current directory");
  }
  return catalog;
}

ub4 tarvekDataFileCount(const Catalog *catalog)
{
  ub4 count = 0;
  // The test reads only the leading components, so it works on whole file names:
  // velcore/zoneinfo/tzlarge.dat is passed over, rdbms/mesg/velus.msb counts.
  for (ub4 i = 0; i < catalog->count; ++i)
    if (!tarvekIsTimeZoneDirectory(catalog->names[i]))
      ++count;
  return count;
}

void tarvekTakeExcludes(int argc, char **argv, int first)
{
  tarvekSetExcludes(tarvekExcludeOptions(argc, argv, first));
}
