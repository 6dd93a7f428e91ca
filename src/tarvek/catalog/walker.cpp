// The path-list walker.
#include "catalog/walker.h"

#include "catalog/tzfiles.h"
#include "base/error_context.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace
{
constexpr size_t tokenBufferSize = TARVEK_MAX_FILENAME;

// How many times the walk of one token may enter the same directory. An
// ordinary tree enters each directory once, one with links to a shared
// directory a few times. Links that fan out (each level holding two links to
// the next) multiply the ways to a directory without end in sight: thirty
// levels give 2^30 walks of the deepest one. With this bound a token's walk
// costs at most that many walks of each distinct directory, and a tree that
// needs more ends the run with an error instead of running for hours or
// dropping what it cannot walk.
constexpr int maxDirectoryVisits = 64;

// The directories entered during the current token's walk, by identity, and
// how often; emptied when a walk starts at the top.
std::map<std::pair<sb8, sb8>, int> directoryVisits;
int walkDepth = 0;

// Where the paths the walk reads are recorded, when somebody asks.
std::vector<std::string> *recordedReads = nullptr;

void countVisit(const char *path)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  sb8 volume = 0;
  sb8 number = 0;
  // A directory whose identity cannot be read cannot be opened either; the
  // reader reports it.
  if (SlfFileIdentity(path, &volume, &number, &ctx) != 0)
    return;
  if (++directoryVisits[{volume, number}] > maxDirectoryVisits)
    tarvekFail("Error: Directory %s is reached through links more than %d "
               "times in one walk\n",
               path, maxDirectoryVisits);
}

const char *const skipList[] = {".wuk_path", "pem",     "quarnel",
                                "vu",        "dabrint", "morvane"};

bool skipped(const char *name)
{
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return true;
  for (const char *s : skipList)
    if (std::strcmp(name, s) == 0)
      return true;
  return false;
}

// The last component of a token when it holds a wildcard, else null.
const char *wildcardComponent(const char *token)
{
  const char *last = std::strrchr(token, ZEP_SEPARATOR);
  last = last ? last + 1 : token;
  return std::strpbrk(last, "*?") ? last : nullptr;
}

// A line of our own on standard error, with the system's reason after it.
void sayOsError(const OsErrorContext *ctx, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void sayOsError(const OsErrorContext *ctx, const char *format, ...)
{
  char what[TARVEK_MAX_FILENAME + 128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(what, sizeof what, format, args);
  va_end(args);
  char reason[80] = {0};
  if (slosDep2Mesg(ctx->osError, reason, sizeof reason) != 1)
    reason[0] = 0;
  reason[sizeof reason - 1] = 0;
  tarvekSay("%s%s%s", what, reason[0] ? ": " : "", reason);
}

// Tells the user when a token of the dir list added no file: a mistyped
// path, an extension list that takes nothing, commas between extensions.
void sayWhenEmpty(const char *word, const char *extensionList, ub4 before,
                  int errorsBefore, const Catalog *catalog)
{
  // A directory that could not be read has been named already.
  if (catalog->count != before || tarvekErrorCount() != errorsBefore)
    return;
  if (extensionList && std::strchr(extensionList, ','))
    tarvekSay("the dir list's token %s yields no file: the extension list "
              "\"%s\" holds a comma, and extensions are separated by blanks",
              word, extensionList);
  else if (extensionList && *extensionList && !wildcardComponent(word))
    tarvekSay("the dir list's token %s yields no file that ends with one of "
              "\"%s\"",
              word, extensionList);
  else
    tarvekSay("the dir list's token %s yields no file", word);
}

} // namespace

bool tarvekIsSeparator(char c)
{
  return c == ZEP_SEPARATOR || (ZEP_ALT_SEPARATOR && c == ZEP_ALT_SEPARATOR);
}

void tarvekRecordReads(std::vector<std::string> *list) { recordedReads = list; }

bool tarvekIsTimeZoneDirectory(const char *path)
{
  // Whole components only: velcore/zoneinfo2 or velcoreXzoneinfo is a
  // directory like any other, to be walked.
  static constexpr char outer[] = "velcore", inner[] = "zoneinfo";
  constexpr size_t outerLength = sizeof outer - 1, innerLength = sizeof inner - 1;
  const char *rest = path + outerLength + 1;
  return std::strncmp(path, outer, outerLength) == 0 &&
         tarvekIsSeparator(path[outerLength]) &&
         std::strncmp(rest, inner, innerLength) == 0 &&
         (rest[innerLength] == 0 || tarvekIsSeparator(rest[innerLength]));
}

int tarvekNextDirEntry(const char *path, SlfDirEntry *entry)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (!entry->handle)
  {
    if (recordedReads)
      recordedReads->push_back(path);
    SlfDir *dir = slfDirOpen(path, &ctx);
    if (!dir)
    {
      // A missing directory is reported and the walk goes on; a name the
      // system cannot read as the file it names ends the run.
      if (ctx.errorCode == ZEP_BAD_NAME)
        tarvekFailWith(&ctx, "Error: Cannot read %s\n", path);
      tarvekPrintError(&ctx);
      sayOsError(&ctx, "%s cannot be read, and the run goes on without it", path);
      return TARVEK_DIR_END;
    }
    entry->handle = dir;
  }
  SlfDir *dir = static_cast<SlfDir *>(entry->handle);
  if (slfDirRead(dir, &ctx, entry) == SLF_DIR_ENTRY)
    return TARVEK_DIR_ENTRY;
  // The runtime gives this code only for an entry whose status it could not
  // read ("stat failed"), and reading goes on after it.
  if (ctx.errorCode == ZEP_STAT_FAILED)
  {
    // A dangling link or an entry removed during the walk is left out
    // aloud; nothing else would tell the user that a file is missing.
    sayOsError(&ctx, "%.*s is left out: its kind and size cannot be read",
               int(strnlen(ctx.extraText, sizeof ctx.extraText)), ctx.extraText);
    return TARVEK_DIR_SKIPPED;
  }
  // The end of a listing leaves the record clear; a failure to read it would
  // otherwise drop the rest of the directory without a word.
  if (ctx.errorCode != 0)
    tarvekFailWith(&ctx, "Error: Cannot read directory %s\n", path);
  slfDirClose(dir, &ctx);
  entry->handle = nullptr;
  return TARVEK_DIR_END;
}

void tarvekWalkPath(char *path, const char *filePattern, const char *pattern,
                    Catalog *catalog)
{
  if (tarvekIsTimeZoneDirectory(path))
  {
    if (recordedReads)
      recordedReads->push_back(path);
    tarvekAddTZFiles(catalog);
    return;
  }
  if (walkDepth == 0)
    directoryVisits.clear();
  SlfDirEntry entry;
  std::memset(&entry, 0, sizeof entry); // no reader yet

  // The prefix: a directory's path and one separator; for any other token,
  // the token up to and including its last separator (none: empty).
  const bool isDirectory = SlfIsDirectory(path) != 0;
  if (isDirectory)
    countVisit(path);
  size_t base;
  if (isDirectory)
  {
    size_t length = std::strlen(path);
    if (length > 0 && path[length - 1] == ZEP_SEPARATOR)
      --length;
    base = length + 1;
  }
  else
  {
    const char *last = std::strrchr(path, ZEP_SEPARATOR);
    base = last ? size_t(last - path) + 1 : 0;
  }

  int step;
  while ((step = tarvekNextDirEntry(path, &entry)) != TARVEK_DIR_END)
  {
    if (step == TARVEK_DIR_SKIPPED || skipped(entry.name))
      continue;
    // The reader is open, so the token's own text may be overwritten: the
    // entry's path is the prefix followed by its name.
    if (isDirectory)
      path[base - 1] = ZEP_SEPARATOR;
    const bool subdirectory = (entry.flags & SLF_DIR_FLAG) != 0;
    const size_t nameLength = std::strlen(entry.name);
    if (base + nameLength + (subdirectory ? 2 : 1) > tokenBufferSize)
      tarvekFail("Error: Path %.*s%s is too long\n", int(base), path, entry.name);
    std::memcpy(path + base, entry.name, nameLength + 1);
    if (subdirectory)
    {
      ++walkDepth;
      tarvekWalkPath(path, pattern, pattern, catalog);
      --walkDepth;
    }
    else
      tarvekFilterFile(path, filePattern, &entry, catalog);
  }
}

void tarvekWalkPathList(char *pathList, const char *extensionList, Catalog *catalog)
{
  catalog->count = 0;
  char token[tokenBufferSize];
  char *context = nullptr;
  for (char *word = strtok_r(pathList, " ", &context); word;
       word = strtok_r(nullptr, " ", &context))
  {
    // Paths in the Catalog and the image use the native separator alone.
    if (ZEP_ALT_SEPARATOR)
      std::replace(word, word + std::strlen(word), char(ZEP_ALT_SEPARATOR),
                   char(ZEP_SEPARATOR));
    std::strcpy(token, word);
    const ub4 before = catalog->count;
    const int errorsBefore = tarvekErrorCount();
    const char *component = wildcardComponent(word);
    if (component)
    {
      // The reader matches the component at the top; files below a
      // directory it matched are narrowed by the component.
      tarvekWalkPath(token, nullptr, component, catalog);
    }
    else
      tarvekWalkPath(token, extensionList, extensionList, catalog);
    sayWhenEmpty(word, extensionList, before, errorsBefore, catalog);
  }
}
