// The store mode.
#include "commands/store_mode.h"

#include "base/error_context.h"
#include "base/run_options.h"
#include "catalog/packable.h"
#include "commands/collect.h"
#include "commands/words.h"
#include "image/store.h"

// Runs the store phase: options and words are read, the path list is walked into a Catalog, the
// Catalog is checked, and only then is the library filled. Run options are taken before the words
// are copied, so the words are read from argv as that call leaves it.
void tarvekStore(int argc, char **argv)
{
  char libraryPath[TARVEK_MAX_FILENAME];
  char pathList[TARVEK_MAX_FILENAME];
  static const char *const pathOptions[] = {"--output=", "--log=", "--stamp=", nullptr};
  tarvekTakeRunOptions(argc, argv, 5, pathOptions, 2, true);
  const char *extensionList = tarvekTakeStoreWords(argc, argv, libraryPath, pathList);
  const TarvekStoreOptions options = tarvekStoreOptions(argc, argv, 5);
  // Registered before the walk, so a failure in the walk or in a later check is covered too.
  if (options.stamp)
    slzremoveonfailure(options.stamp);
  tarvekTakeExcludes(argc, argv, 5);
  // Without --build or --output, a directory that cannot be opened does not stop the store.
  CatalogHolder catalog = tarvekCollect(pathList, extensionList, "tarvekStore");
  // A build must not take a library without the files of a directory it
  // could not read as its output.
  if ((options.buildMode || options.output) && tarvekErrorCount() > 0)
    tarvekFail("Error: A directory of the path list \"%s\" cannot be read; "
               "%s is left as it is\n",
               argv[3], options.output ? options.output : libraryPath);
  tarvekCheckPackable(catalog.get());
  // Needed only when the names will be written with a backslash on a system that does not use it
  // as its separator.
  if (options.separator == '\\' && ZEP_SEPARATOR != '\\')
    tarvekCheckWindowsNames(catalog.get());
  tarvekFillLibrary(libraryPath, catalog.get(), options);
}
