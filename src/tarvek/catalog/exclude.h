/*
 * exclude.h - files left out of a run by name: the --exclude=PATTERN
 * options of -d, -c, -s and zepcat --compare.
 *
 * A pattern is matched against the whole name a file is packed under (the
 * path the walk reached it by, as -d lists it), with the wildcards of the
 * dir list: '*' any run of characters, separators included, '?' any one
 * character; letter case counts on POSIX and not on Windows, as in the dir
 * list. '/' in a pattern stands for the separator. A file whose name matches
 * any pattern never enters the Catalog, so every mode that shares the
 * patterns collects the same files.
 */
#ifndef TARVEK_CATALOG_EXCLUDE_H
#define TARVEK_CATALOG_EXCLUDE_H

#include <string>
#include <vector>

// Whether the word is an "--exclude=PATTERN" option (an empty pattern too).
bool tarvekIsExcludeOption(const char *word);

// The patterns of every "--exclude=PATTERN" among argv[first..argc); an
// empty pattern ends the run with an error naming the option.
std::vector<std::string> tarvekExcludeOptions(int argc, char **argv, int first);

// The patterns the walk leaves out from now on (none by default).
void tarvekSetExcludes(const std::vector<std::string> &patterns);

// True when the name matches one of the patterns set.
bool tarvekExcluded(const char *name);

// True when the name matches the pattern.
bool tarvekExcludeMatch(const char *pattern, const char *name);

// How many files the patterns have left out so far.
unsigned tarvekExcludedCount();

#endif
