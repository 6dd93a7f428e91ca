// The store mode.
#include "commands/store_mode.h"

#include "catalog/packable.h"
#include "commands/collect.h"
#include "commands/words.h"
#include "image/store.h"

// Packs the collected files into the library named on the command line. The library is filled
// last, after the options are read and the whole catalog has gone through the packing check.
void tarvekStore(int argc, char **argv)
{
  char libraryPath[TARVEK_MAX_FILENAME];
  char pathList[TARVEK_MAX_FILENAME];
  const char *extensionList =
      tarvekTakeStoreWords(argc, argv, libraryPath, pathList);
  const TarvekStoreOptions options = tarvekStoreOptions(argc, argv, 5);
  CatalogHolder catalog = tarvekCollect(pathList, extensionList, "tarvekStore");
  tarvekCheckPackable(catalog.get());
  tarvekFillLibrary(libraryPath, catalog.get(), options);
}
