// The store phase.
#include "image/store.h"

#include "catalog/packable.h"
#include "catalog/walker.h"
#include "base/error_context.h"
#include "image/build_options.h"
#include "image/image_format.h"
#include "image/marker_search.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr ub4 blockSize = 2048;
constexpr ub4 writeOutBytes = 8u << 20;

const char fileCountMessage[] =
    "Error: Number of files computed during create phase does not match the "
    "one in store phase: reserved: %ld storing: %ld\nThis is a problem where "
    "number of files accessible during create phase(tarvek -c) do not match "
    "the ones in final store phase (tarvek -s). Please rerun gmake -r "
    "clean_zepei and gmake -r libzepei\nIf problem persists make sure that "
    "the files are accessible in both phases by listing them from each "
    "directory specifed in tarvek.\n";

const char capacityMessage[] =
    "Error: Insufficient space to store data: reserved: %ld storing: %ld "
    "phase(tarvek -c) do not match the ones in final store phase (tarvek -s). "
    "Please rerun \"gmake -r clean_zepei and gmake -r libzepei\".\nIf problem "
    "persists make sure that the files are accessible in both phases by "
    "listing them from each directory specifed in tarvek.\n";

const char nameCapacityMessage[] =
    "Error: Insufficient space to store names: reserved: %ld storing: %ld "
    "phase(tarvek -c) do not match the ones in final store phase (tarvek -s). "
    "Please rerun \"gmake -r clean_zepei and gmake -r libzepei\".\nIf problem "
    "persists make sure that the files are accessible in both phases by "
    "listing them from each directory specifed in tarvek.\n";

// A message that also goes to standard error, then the end of the process.
[[noreturn]] void failTwice(const char *format, long reserved, long storing)
{
  slzprintf(format, reserved, storing);
  tarvekPrintStderr(format, reserved, storing);
  slzexit(1);
}

// A data file whose size is not the one the walk measured: its place in the
// layout was computed from that size, so the store stops and changes nothing.
[[noreturn]] void failChanged(const char *name, ub4 measured)
{
  tarvekFail("Error: %s changed while it was being stored (it had %u bytes)\n",
             name, unsigned(measured));
}

void seekTo(SlfFile *library, sb8 position, const char *format)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (SlfFseekn(library, 0, position, 0, &ctx, 0) != 0)
    tarvekFailWith(&ctx, format, int(position));
}

// Writes zeros from offset `from` to `to` (both from SrcOff), never past
// `room`, the end of the buffer; the library file stands at `from`.
void writeZeros(SlfFile *library, ub4 from, ub4 to, ub4 room, const char *what)
{
  static const ub1 zeros[blockSize] = {};
  to = std::min(to, room);
  while (from < to)
  {
    const ub4 count = std::min(to - from, blockSize);
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    if (SlfFwrite(library, zeros, count, &ctx, 0) != sb4(count))
      tarvekFailWith(&ctx, "Error: Cannot write %s in the target file\n", what);
    from += count;
  }
}

// Checks, before anything is written, that the buffer lies inside the
// library and below 2^31, and that names and contents fit. The contents are
// measured by the sizes the walk has just taken from the files; a file that
// changes after that is caught block by block while it is copied.
void checkRoom(const MarkerResult &found, const char *library,
               char *const *sorted, const ub4 *sortedSizes, ub4 n)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (SlfFseekn(found.file, 2, 0, 0, &ctx, 0) != 0)
    tarvekFailWith(&ctx, "Error: Cannot seek to the end of file %s\n", library);
  const sb8 fileSize = SlfFtelln(found.file, &ctx, 0);
  if (fileSize < 0)
    tarvekFailWith(&ctx, "Error: Cannot seek to the end of file %s\n", library);
  const long long capacity = 4ll * found.arrSize;
  const long long bufferEnd = found.recordTable - TARVEK_SRC_OFF + capacity;
  if (bufferEnd > fileSize || bufferEnd > TARVEK_FILE_LIMIT)
    tarvekFail("Error: The buffer of %u words at %lld reaches past the end of "
               "%s (%lld bytes) or of the first 2 GiB\n",
               found.arrSize, found.recordTable - TARVEK_SRC_OFF, library,
               fileSize);

  unsigned long long o = sizeof(tarvekFR) * n;
  for (ub4 i = 0; i < n; ++i)
    o += std::strlen(sorted[i]) + 1;
  if (TARVEK_SRC_OFF + o > (unsigned long long)capacity)
    failTwice(nameCapacityMessage, long(found.arrSize),
              long(TARVEK_SRC_OFF + o));
  unsigned long long d = align8(ub4(o));
  for (ub4 i = 0; i < n; ++i)
  {
    const ub4 size = sortedSizes[i];
    const unsigned long long need = TARVEK_SRC_OFF + d + size;
    if (need > (unsigned long long)capacity)
      failTwice(capacityMessage, long(found.arrSize), long(need));
    d += align8(size);
  }
}

// Makes the copy of the library that the store fills, and opens it. The
// buffer after the header is left out of the copy, because the store writes
// every byte of it. The copy must show the header that was checked: a
// library rebuilt in the meantime is not filled by these checks.
SlfFile *openCopy(const char *library, const MarkerResult &found,
                  char *copyFile, size_t limit)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  const sb8 R = found.recordTable;
  const sb8 room = 4ll * found.arrSize - TARVEK_SRC_OFF;
  if (SlfReplaceBegin(library, R, room, copyFile, limit, &ctx) != 0)
    tarvekFailWith(&ctx, "Error: can't write to %s\n", library);
  SlfFile *copy = SlfFopen(copyFile, 0, 0, 1, 0, &ctx, 0);
  if (!copy)
    tarvekFailWith(&ctx, "Error: can't write to %s\n", library);

  ub4 header[TARVEK_SRC_OFF / 4] = {};
  if (SlfFseekn(copy, 0, R - TARVEK_SRC_OFF, 0, &ctx, 0) != 0)
    tarvekFailWith(&ctx, "Error: Cannot seek to %d in target file\n",
                   int(R - TARVEK_SRC_OFF));
  const sb4 got = SlfFread(copy, header, sizeof header, &ctx, 0);
  if (got < 0)
    tarvekFailWith(&ctx, "Error: Cannot read %s\n", library);
  if (SlfFseekn(copy, 2, 0, 0, &ctx, 0) != 0)
    tarvekFailWith(&ctx, "Error: Cannot seek to the end of file %s\n", library);
  const sb8 size = SlfFtelln(copy, &ctx, 0);
  if (size < 0)
    tarvekFailWith(&ctx, "Error: Cannot seek to the end of file %s\n", library);
  if (got != sb4(sizeof header) ||
      !std::equal(TARVEK_PATTERN.begin(), TARVEK_PATTERN.end(), header) ||
      header[TARVEK_HDR_VSNNUM / 4] != found.version ||
      header[TARVEK_HDR_NUMFILES / 4] != found.numFiles ||
      header[TARVEK_HDR_ARRSIZE / 4] != found.arrSize || size < R + room)
    tarvekFail("Error: %s changed while it was being stored\n", library);
  return copy;
}

} // namespace

void tarvekStore(int argc, char **argv)
{
  char objectFile[TARVEK_MAX_FILENAME];
  char pathList[TARVEK_MAX_FILENAME];
  if (!(argc >= 4))
    tarvekPreconditionFailed("argc >= 4");
  if (!(std::strlen(argv[2]) < sizeof objectFile))
    tarvekPreconditionFailed("lstlen(argv[2]) < sizeof(objectFile)");
  if (!(std::strlen(argv[3]) < sizeof pathList))
    tarvekPreconditionFailed("lstlen(argv[3]) < sizeof(pathList)");
  std::strcpy(objectFile, argv[2]);
  std::strcpy(pathList, argv[3]);
  const char *extensionList = nullptr;
  if (argc > 4)
  {
    if (!(std::strlen(argv[4]) < TARVEK_MAX_FILENAME))
      tarvekPreconditionFailed("lstlen(argv[4]) < TARVEK_MAX_FILENAME");
    extensionList = argv[4];
  }

  const TarvekStoreOptions options = tarvekStoreOptions(argc, argv, 5);

  Catalog *catalog = tarvekAllocCatalog();
  if (!catalog)
    tarvekFail("Error: SlmMalloc failed in tarvekStore\n");
  tarvekWalkPathList(pathList, extensionList, catalog);
  // A build must not take a library without the files of a directory it
  // could not read as its output.
  if (options.buildMode && tarvekErrorCount() > 0)
    tarvekFail("Error: A directory of the path list \"%s\" cannot be read; "
               "%s is left as it is\n",
               argv[3], objectFile);
  tarvekCheckPackable(catalog);
  const ub4 n = catalog->count;
  tarvekCheckLinkLimit(tarvekBufferBytes(n, catalog->names, catalog->sizes));

  // A store killed while the library was set aside left it beside its path.
  SlfReplaceRestore(objectFile);
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    // A missing library is left to the marker search, which names the
    // failed open with its error block.
    const sword kind = SlfFileKind(objectFile, &ctx);
    if (kind != SLF_KIND_REGULAR && kind != SLF_KIND_MISSING)
      tarvekFail("Error: %s is %s, not a regular file\n", objectFile,
                 SlfFileKindText(kind));
  }

  MarkerResult found;
  tarvekFindMarker(objectFile, &found);
  if (found.version != vsnnum)
    tarvekFail("Error: version mismatch actual=%X this=%X in tarvekStore\n",
               found.version, vsnnum);

  static tarvekFR records[TARVEK_MAX_FILES];
  std::memset(records, 0, sizeof records);
  // The names are ordered as entries, so each keeps the size the walk took.
  ub4 order[TARVEK_MAX_FILES];
  for (ub4 i = 0; i < n; ++i)
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    if (SlfAccess(catalog->names[i], 0, 4, &ctx, 0) < 0)
      tarvekFailWith(&ctx, "Error: Cannot open file %s\n", catalog->names[i]);
    order[i] = i;
  }
  // The names as the image holds them: with the target's separator, and
  // ordered as the target's look-up compares them.
  const char *const *names = catalog->names;
  std::vector<std::string> targetNames;
  if (options.separator != ZEP_SEPARATOR)
  {
    targetNames.reserve(n);
    for (ub4 i = 0; i < n; ++i)
    {
      std::string name = names[i];
      if (name.find(options.separator) != std::string::npos)
        tarvekFail("Error: the name %s holds %c, the separator of the system the "
                   "library is for\n",
                   names[i], options.separator);
      std::replace(name.begin(), name.end(), char(ZEP_SEPARATOR), options.separator);
      targetNames.push_back(std::move(name));
    }
  }
  const char *stored[TARVEK_MAX_FILES];
  for (ub4 i = 0; i < n; ++i)
    stored[i] = targetNames.empty() ? names[i] : targetNames[i].c_str();
  std::sort(order, order + n, [&stored](ub4 a, ub4 b) {
    return tarvekNameCompare(stored[a], stored[b]) < 0;
  });
  char *sorted[TARVEK_MAX_FILES];
  const char *sortedStored[TARVEK_MAX_FILES];
  ub4 sortedSizes[TARVEK_MAX_FILES];
  for (ub4 i = 0; i < n; ++i)
  {
    sorted[i] = catalog->names[order[i]];
    sortedStored[i] = stored[order[i]];
    sortedSizes[i] = catalog->sizes[order[i]];
  }

  if (n != found.numFiles)
    failTwice(fileCountMessage, long(found.numFiles), long(n));
  checkRoom(found, objectFile, sorted, sortedSizes, n);
  {
    // Only read: the library itself is never written.
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    SlfFclose(found.file, &ctx, 0);
  }
  if (options.checkOnly)
  {
    tarvekFreeCatalog(catalog);
    return;
  }
  if (options.buildMode)
    SlfReplaceForBuilds();

  const sb8 R = found.recordTable;
  const ub4 capacity = found.arrSize * 4u;
  const ub4 room = capacity - TARVEK_SRC_OFF;
  char copyFile[TARVEK_MAX_FILENAME + 512];
  SlfFile *library = openCopy(objectFile, found, copyFile, sizeof copyFile);

  // Names.
  seekTo(library, R + sb8(sizeof(tarvekFR)) * n, "Error: Cannot seek to %d in target file\n");
  ub4 o = ub4(sizeof(tarvekFR)) * n;
  for (ub4 i = 0; i < n; ++i)
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    records[i].name_tarvekFR = o;
    const ub4 length = ub4(std::strlen(sortedStored[i])) + 1;
    sb4 wrote = SlfFwrite(library, sortedStored[i], length, &ctx, 0);
    if (wrote != sb4(length))
      tarvekFailWith(&ctx, "Error: Cannot write name of %s in the target file\n",
                     sorted[i]);
    o += ub4(wrote);
  }
  const ub4 D = align8(o);
  // Every byte of the buffer is written, the gaps with zeros, so that the
  // filled library depends only on the files stored and not on what an
  // earlier store left there.
  writeZeros(library, o, D, room, "the names");

  // Contents, one 2048-byte block at a time.
  ub1 block[blockSize];
  ub4 d = D;
  ub4 unsent = 0; // bytes written since the disk was last asked to write
  for (ub4 i = 0; i < n; ++i)
  {
    seekTo(library, R + d, "Error: Cannot seek to %d in target file\n");
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    SlfFile *data = SlfFopen(sorted[i], 0, 0, 0, 0, &ctx, 0);
    if (!data)
      tarvekFailWith(&ctx, "Error: Cannot read file %s\n", sorted[i]);
    // The walk measured what the path named then; a FIFO or a device put in
    // its place since would be stored as whatever it happens to give.
    const sword kind = SlfFkind(data, &ctx);
    if (kind != SLF_KIND_REGULAR)
      tarvekFail("Error: %s is %s, not a regular file\n", sorted[i],
                 SlfFileKindText(kind));
    const ub4 measured = sortedSizes[i];
    records[i].offset_tarvekFR = d;
    ub4 copied = 0;
    sb4 got;
    do
    {
      got = SlfFread(data, block, blockSize, &ctx, 0);
      if (got < 0)
        tarvekFailWith(&ctx, "Error: Cannot read file %s\n", sorted[i]);
      if (got == 0)
        break;
      copied += ub4(got);
      if (copied > measured)
        failChanged(sorted[i], measured);
      const unsigned long long need = TARVEK_SRC_OFF + d + (unsigned long long)copied;
      if (need > capacity)
        failTwice(capacityMessage, long(found.arrSize), long(need));
      if (SlfFwrite(library, block, ub4(got), &ctx, 0) != got)
        tarvekFailWith(&ctx, "Error: Cannot write %s in the target file\n",
                       sorted[i]);
      // The disk writes the copy while the store goes on, so that the flush
      // before the rename has little left to wait for.
      unsent += ub4(got);
      if (unsent >= writeOutBytes && !options.buildMode)
      {
        unsent = 0;
        if (SlfFwriteOut(library, &ctx) != 0)
          tarvekFailWith(&ctx, "Error: Cannot write %s in the target file\n",
                         sorted[i]);
      }
    } while (got == sb4(blockSize));
    SlfFclose(data, &ctx, 0);
    if (copied != measured)
      failChanged(sorted[i], measured);
    writeZeros(library, d + copied, d + align8(copied), room, sorted[i]);
    records[i].size_tarvekFR = copied;
    records[i].attrib_tarvekFR = 0;
    slzprintf("\"%s\", size = %d\n", sortedStored[i], int(copied));
    d += align8(copied);
  }

  writeZeros(library, d, room, room, "the rest of the buffer");

  slzprintf("totalBytes = %d, arrSize = %d File=%ld\n", int(TARVEK_SRC_OFF + d),
            int(tarvekArrSize(TARVEK_SRC_OFF + d)), long(n));
  slzprintf("totalBytes rsvd = %d, arrSize rsvd =%ld, Files rsvd = %ld\n",
            int(capacity), long(found.arrSize), long(found.numFiles));

  // Record table.
  {
    seekTo(library, R, "Error: Cannot seek to %d in target file\n");
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    const ub4 bytes = 16u * n;
    if (bytes > 0 && SlfFwrite(library, records, bytes, &ctx, 0) != sb4(bytes))
      tarvekFailWith(&ctx, "Error: Cannot write header in the target file\n");
  }

  // Store version, last: it is what makes a library count as filled.
  {
    seekTo(library, R - 12, "Error: Cannot seek to vsn offset %d in file\n");
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    const ub4 version = vsnnum;
    if (SlfFwrite(library, &version, sizeof version, &ctx, 0) != sizeof version)
      tarvekFailWith(&ctx, "Error: Cannot write versin in the target file\n");
    // Writes are buffered: a failure can first show when the file is closed.
    if (SlfFclose(library, &ctx, 0) != 0)
      tarvekFailWith(&ctx, "Error: Cannot write header in the target file\n");
  }

  // A log that did not reach its file is a failed store: the library stays
  // as it was.
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    if (slzflush(&ctx) != 0)
      slzexit(1);
    const sb4 committed = SlfReplaceCommit(copyFile, &ctx);
    if (committed == -2)
      tarvekFail("Error: %s was replaced while it was being stored; the file "
                 "now there is kept as it is\n",
                 objectFile);
    if (committed != 0)
      tarvekFailWith(&ctx, "Error: Cannot replace %s\n", objectFile);
  }

  tarvekFreeCatalog(catalog);
}
