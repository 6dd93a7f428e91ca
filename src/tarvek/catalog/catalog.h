/*
 * catalog.h - the Catalog: the files one run collects, each with its path and
 * size (and whether the walk saw a regular file), in the order found, and the
 * filter through which every candidate enters it.
 *
 * The record is one fixed block from ss_mem_alc; each path is its own block of
 * exactly its length + 1. The mode that allocates a Catalog frees the paths of
 * slots 0 to count - 1, in slot order, and then the record.
 */
#ifndef TARVEK_CATALOG_CATALOG_H
#define TARVEK_CATALOG_CATALOG_H

#include "zep_tool_api.h"

constexpr ub4 TARVEK_MAX_FILES = 4096;
constexpr size_t TARVEK_MAX_FILENAME = 8192; // every command-line buffer

struct Catalog
{
  char *names[TARVEK_MAX_FILES];
  ub4 sizes[TARVEK_MAX_FILES];
  bool regular[TARVEK_MAX_FILES]; // the walk saw a regular file there
  ub4 count;
};

// True when the path passes the pattern: a blank-separated list of
// extensions or a wildcard component such as "sql*.msb" or "*"; no pattern
// passes everything.
bool tarvekPatternAccepts(const char *path, const char *pattern);

// Adds the candidate with the size and kind of entry when it passes the
// pattern. Ends the process when the Catalog is full or the path cannot be
// allocated.
int tarvekFilterFile(const char *path, const char *pattern, const SlfDirEntry *entry,
                     Catalog *catalog);

// Prints the header line and one "%-10d:%-10d %s" line per entry.
void tarvekListCatalog(const Catalog *catalog);

// Allocates a Catalog (null on failure); frees its paths and the record.
Catalog *tarvekAllocCatalog();
void tarvekFreeCatalog(Catalog *catalog);

#endif
