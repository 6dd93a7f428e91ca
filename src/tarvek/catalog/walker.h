/*
 * walker.h - the walk that turns a blank-separated path list into a Catalog.
 *
 * Each token is a directory, a directory with a wildcard component, or a file;
 * subdirectories are walked depth first, ".", ".." and the skip list are
 * passed over, and the time-zone directory is replaced by the two time-zone
 * files in use. Directories that cannot be opened print their error block and
 * the walk goes on. All entry paths are built in one 8192-byte token buffer;
 * a path that does not fit ends the run. So does a directory that the walk of
 * one token enters through links more than 64 times, which bounds the walk of
 * links that fan out; a link back into a directory being walked is passed
 * over by the reader.
 */
#ifndef TARVEK_CATALOG_WALKER_H
#define TARVEK_CATALOG_WALKER_H

#include "catalog/catalog.h"

#include <string>
#include <vector>

// Splits pathList (8192 bytes, spent by the walk) at blanks and walks each
// token into the Catalog, after setting its count to 0.
void tarvekWalkPathList(char *pathList, const char *extensionList, Catalog *catalog);

// Walks the token or subdirectory held in the token buffer path. Files found
// directly in it are filtered with filePattern, files below it with pattern.
void tarvekWalkPath(char *path, const char *filePattern, const char *pattern,
                    Catalog *catalog);

// The results of one step of the walk's reading.
constexpr int TARVEK_DIR_ENTRY = 1;    // an entry is in the record
constexpr int TARVEK_DIR_END = 0;      // no further entry: the reader is
                                       // closed, or could not be opened
constexpr int TARVEK_DIR_SKIPPED = -1; // an entry whose status could not be
                                       // read; the reader stays open

// One step of reading: one of the results above.
int tarvekNextDirEntry(const char *path, SlfDirEntry *entry);

// From now on, when list is not null, adds to it every path the walk reads:
// each directory it opens a reader on (also one that cannot be opened), a
// file or wildcard token the reader lists, and the time-zone directory. A
// build step makes them prerequisites of its output.
void tarvekRecordReads(std::vector<std::string> *list);

// True for this system's separator and the other character it accepts.
bool tarvekIsSeparator(char c);

// True when the path begins with the components velcore and zoneinfo, each
// whole: "velcore/zoneinfo", "velcore/zoneinfo/*.dat", not
// "velcore/zoneinfo2" or "velcoreXzoneinfo".
bool tarvekIsTimeZoneDirectory(const char *path);

#endif
