// The create mode.
#include "commands/create_mode.h"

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
  static const char *const pathOptions[] = {"--source=", "--unfilled=",
                                            "--depfile=", "--stamp=", nullptr};
  tarvekTakeRunOptions(argc, argv, 5, pathOptions, 0, false);
  // Options are read before the walk, so a bad one costs nothing.
  const TarvekRoom room = tarvekCreateOptions(argc, argv, 5);
  const TarvekBuildStep step = tarvekBuildStepOptions(argc, argv, 5);
  // A build step names what the walk read as the prerequisites of its output.
  std::vector<std::string> reads;
  CatalogHolder catalog = tarvekCollect(pathList, extensionList, "tarvekCreates",
                                        step.source ? &reads : nullptr);
  tarvekCheckPackable(catalog.get());
  if (step.source)
    tarvekCreateForBuild(catalog.get(), argv[2], symbolPrefix, room, step, reads);
  else
    tarvekGenerate(catalog.get(), symbolPrefix, room);
}
