// The create mode.
#include "commands/create_mode.h"

#include "base/error_context.h"
#include "base/run_options.h"
#include "catalog/packable.h"
#include "commands/collect.h"
#include "commands/words.h"
#include "image/build_step.h"
#include "image/create.h"

void tarvekCreate(int argc, char **argv)
{
  char pathList[TARVEK_MAX_FILENAME];
  char symbolPrefix[TARVEK_MAX_FILENAME];
  const char *extensionList = tarvekTakePathWords(argc, argv, pathList);
  tarvekTakePrefixWord(argc, argv, symbolPrefix);
  static const char *const pathOptions[] = {
      "--source=", "--unfilled=", "--depfile=", "--stamp=", nullptr};
  tarvekTakeRunOptions(argc, argv, 5, pathOptions, 0, false);
  // Options are read before the walk, so a bad one costs nothing.
  const TarvekRoom room = tarvekCreateOptions(argc, argv, 5);
  const TarvekBuildStep step = tarvekBuildStepOptions(argc, argv, 5);
  // A build step names what the walk read as the prerequisites of its output.
  tarvekTakeExcludes(argc, argv, 5);
  std::vector<std::string> reads;
  CatalogHolder catalog = tarvekCollect(pathList, extensionList, "tarvekCreates",
                                        step.source ? &reads : nullptr);
  // A build that packs nothing has almost always been given a wrong dir
  // list; it fails unless it says that it means it.
  if (step.source && !step.allowEmpty && tarvekDataFileCount(catalog.get()) == 0)
  {
    tarvekReportFailure("Error: The dir list \"%s\" gives no data file "
                        "(time-zone files aside); nothing is packed\n",
                        argv[2]);
    tarvekSay("a build that means to pack no data file says so: ALLOW_EMPTY in "
              "tarvek_pack_data_library(), TARVEK_ALLOW_EMPTY = 1 for the make "
              "fragment, --allow-empty on the command line");
    tarvekEndRun();
  }
  tarvekCheckPackable(catalog.get());
  if (step.source)
    tarvekCreateForBuild(catalog.get(), argv[2], symbolPrefix, room, step, reads);
  else
    tarvekGenerate(catalog.get(), symbolPrefix, room);
}
