/*
 * collect.h - the opening that the three collecting modes share: a Catalog
 * allocated, filled by the walk of the path list, and freed when the mode is
 * done with it.
 *
 * Each mode names itself in the message of a failed allocation, so the
 * three stay told apart in a log.
 */
#ifndef TARVEK_COMMANDS_COLLECT_H
#define TARVEK_COMMANDS_COLLECT_H

#include "catalog/catalog.h"

#include <memory>
#include <string>
#include <vector>

struct CatalogRelease
{
  void operator()(Catalog *catalog) const { tarvekFreeCatalog(catalog); }
};

// A Catalog with its paths, freed when the holder goes.
using CatalogHolder = std::unique_ptr<Catalog, CatalogRelease>;

// Allocates a Catalog, ending the run with "Error: SlmMalloc failed in
// <mode>" when that fails, and walks pathList (spent by the walk) with the
// extension list, or none, into it. A walk that collects no data file
// (time-zone files aside) is said on standard error. When reads is not null it receives
// every path the walk reads (tarvekRecordReads).
CatalogHolder tarvekCollect(char *pathList, const char *extensionList, const char *mode,
                            std::vector<std::string> *reads = nullptr);

// The files of the Catalog that are not time-zone files.
ub4 tarvekDataFileCount(const Catalog *catalog);

// Reads the --exclude=PATTERN options among argv[first..argc): the next walk
// leaves out every file whose name matches one of them.
void tarvekTakeExcludes(int argc, char **argv, int first);

#endif
