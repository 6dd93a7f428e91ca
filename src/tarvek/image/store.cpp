// The store phase.
#include "image/store.h"

#include "base/error_context.h"
#include "image/image_format.h"
#include "image/marker_search.h"
#include "image/replacement_copy.h"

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

// Whether the store runs as a build step (--build): what to do after a
// failure that the files' change since -c caused depends on it.
bool storeInBuild = false;

// What a user does when the files no longer fit the library.
const char *rebuildAdvice()
{
  return storeInBuild ? "the failed store left no library: build again, and the build "
                        "compiles a buffer for the files as they are now"
                      : "run tarvek -c again, compile and link its text, and store "
                        "again (--reserve=ROOM leaves room for growth; with the make "
                        "fragment, make -r clean_<prefix> lib<prefix> does all of it)";
}

enum class Misfit
{
  count,
  contents
};

// A message that also goes to standard error, then a line of our own in
// bytes, then the end of the process.
[[noreturn]] void failTwice(const char *format, long reserved, long storing,
                            Misfit misfit = Misfit::contents)
{
  slzprintf(format, reserved, storing);
  tarvekPrintStderr(format, reserved, storing);
  if (misfit == Misfit::count)
    tarvekSay("the library was compiled for %ld files and the dir list gives "
              "%ld now; %s",
              reserved, storing, rebuildAdvice());
  else
    tarvekSay("the library's buffer holds %lld bytes and the files need %ld "
              "bytes now, %lld more; %s",
              4ll * reserved, storing, (long long)storing - 4ll * reserved,
              rebuildAdvice());
  slzexit(1);
}

// A data file whose size is not the one the walk measured: its place in the
// layout was computed from that size, so the store stops and changes nothing.
[[noreturn]] void failChanged(const char *name, ub4 measured)
{
  tarvekFail("Error: %s changed while it was being stored (it had %u bytes)\n", name,
             unsigned(measured));
}

void seekTo(SlfFile *library, sb8 position, const char *format)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (SlfFseekn(library, SLF_SEEK_START, position, 0, &ctx, 0) != 0)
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

// The size of the open library file (or its copy); a failure ends the run
// naming the library.
sb8 librarySize(SlfFile *file, const char *libraryPath, OsErrorContext *ctx)
{
  if (SlfFseekn(file, SLF_SEEK_END, 0, 0, ctx, 0) != 0)
    tarvekFailWith(ctx, "Error: Cannot seek to the end of file %s\n", libraryPath);
  const sb8 size = SlfFtelln(file, ctx, 0);
  if (size < 0)
    tarvekFailWith(ctx, "Error: Cannot seek to the end of file %s\n", libraryPath);
  return size;
}

// The files in the order of the image's records.
struct StoreOrder
{
  ub4 count = 0;
  std::vector<const char *> paths; // where each file is read from
  std::vector<const char *> names; // the name the image gives it
  std::vector<ub4> sizes;          // its size when the walk measured it
  // The names with the target's separator, when that is not this system's;
  // names points into them.
  std::vector<std::string> targetNames;
};

// Whether the bytes after a marker read as the header of a buffer that -c
// reserved: a file count the Catalog can hold, a buffer large enough for its
// records and lying inside the file. Marker bytes that happen to stand in
// other code (the runtime's own) give no such header.
bool plausibleHeader(const MarkerResult &found, const char *libraryPath)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  const sb8 fileSize = librarySize(found.file, libraryPath, &ctx);
  const long long capacity = 4ll * found.arrSize;
  return found.numFiles <= TARVEK_MAX_FILES &&
         capacity >= TARVEK_SRC_OFF + 16ll * found.numFiles &&
         found.recordTable - TARVEK_SRC_OFF + capacity <= fileSize;
}

// A store killed while the library was set aside left it beside its path:
// the store that writes that path puts it back first. A file that only
// carries a set-aside name stays where it is, and is named.
void restoreSetAside(const char *path)
{
  char left[2048];
  SlfReplaceRestore(path, left, sizeof left);
  if (left[0])
    tarvekSay("%s is missing; not put in its place, since no store recorded setting "
              "it aside: %s",
              path, left);
}

// The library's buffer, found read only, reserved by this runtime's version.
// A check (--check) and a store into another output only read it.
void findBuffer(const char *libraryPath, bool restore, MarkerResult *found)
{
  if (restore)
    restoreSetAside(libraryPath);
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    // A missing library is left to the marker search, which names the
    // failed open with its error block.
    const sword kind = SlfFileKind(libraryPath, &ctx);
    if (kind != SLF_KIND_REGULAR && kind != SLF_KIND_MISSING)
      tarvekFail("Error: %s is %s, not a regular file\n", libraryPath,
                 SlfFileKindText(kind));
  }
  tarvekFindMarker(libraryPath, found);
  if (found->version != vsnnum)
  {
    tarvekReportFailure("Error: version mismatch actual=%X this=%X in tarvekStore\n",
                        found->version, vsnnum);
    if (!found->file || !plausibleHeader(*found, libraryPath))
      tarvekSay("%s is not a tarvek data library: it holds no buffer from the "
                "text of tarvek -c; compile and link that text into the "
                "library, then store",
                libraryPath);
    else
      tarvekSay("%s was made by another tarvek, of runtime version %X (this "
                "one is %X): run this tarvek's -c again and rebuild the library",
                libraryPath, found->version, vsnnum);
    tarvekEndRun();
  }
}

// A library that does not export the functions the runtime looks up by name
// can be filled, but no program can ever open it: it is refused before
// anything is written.
void checkExports(const char *libraryPath)
{
  char missing[512];
  if (ZEPLibMissingExports(libraryPath, nullptr, missing, sizeof missing) != 0)
    tarvekFail("Error: %s does not export %s, which the runtime looks up by name; "
               "no program could open it. Compile the generated source with "
               "ZEP_DATA_LIBRARY defined as its prefix (or export them when "
               "linking). Nothing is written\n",
               libraryPath, missing);
}

// Every collected file must still be there to be read.
void checkReadable(const Catalog *catalog)
{
  for (ub4 i = 0; i < catalog->count; ++i)
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    if (SlfAccess(catalog->names[i], 0, SLF_ACCESS_READ, &ctx, 0) < 0)
      tarvekFailWith(&ctx, "Error: Cannot open file %s\n", catalog->names[i]);
  }
}

// The names as the image holds them: with the target's separator, and
// ordered as the target's look-up compares them. Each file keeps the size
// the walk took.
void orderForImage(const Catalog *catalog, char separator, StoreOrder *order)
{
  const ub4 n = catalog->count;
  const char *const *paths = catalog->names;
  if (separator != ZEP_SEPARATOR)
  {
    order->targetNames.reserve(n);
    for (ub4 i = 0; i < n; ++i)
    {
      std::string name = paths[i];
      if (name.find(separator) != std::string::npos)
        tarvekFail("Error: the name %s holds %c, the separator of the system the "
                   "library is for\n",
                   paths[i], separator);
      std::replace(name.begin(), name.end(), char(ZEP_SEPARATOR), separator);
      order->targetNames.push_back(std::move(name));
    }
  }
  std::vector<const char *> stored(n);
  std::vector<ub4> byName(n);
  for (ub4 i = 0; i < n; ++i)
  {
    stored[i] = order->targetNames.empty() ? paths[i] : order->targetNames[i].c_str();
    byName[i] = i;
  }
  std::sort(byName.begin(), byName.end(), [&stored](ub4 a, ub4 b) {
    return tarvekNameCompare(stored[a], stored[b]) < 0;
  });
  order->count = n;
  for (ub4 i : byName)
  {
    order->paths.push_back(paths[i]);
    order->names.push_back(stored[i]);
    order->sizes.push_back(catalog->sizes[i]);
  }
}

// Checks, before anything is written, that the buffer was reserved for as
// many files, that it lies inside the library and below 2^31, and that
// names and contents fit. The contents are measured by the sizes the walk
// has just taken from the files; a file that changes after that is caught
// block by block while it is copied.
void checkFit(const MarkerResult &found, const char *libraryPath, const StoreOrder &order)
{
  const ub4 n = order.count;
  if (n != found.numFiles)
    failTwice(fileCountMessage, long(found.numFiles), long(n), Misfit::count);

  OsErrorContext ctx;
  tarvekClearError(&ctx);
  const sb8 fileSize = librarySize(found.file, libraryPath, &ctx);
  const long long capacity = 4ll * found.arrSize;
  const long long bufferEnd = found.recordTable - TARVEK_SRC_OFF + capacity;
  if (bufferEnd > fileSize || bufferEnd > TARVEK_FILE_LIMIT)
    tarvekFail("Error: The buffer of %u words at %lld reaches past the end of "
               "%s (%lld bytes) or of the first 2 GiB\n",
               found.arrSize, found.recordTable - TARVEK_SRC_OFF, libraryPath, fileSize);

  unsigned long long namesEnd = sizeof(tarvekFR) * n;
  for (ub4 i = 0; i < n; ++i)
    namesEnd += std::strlen(order.paths[i]) + 1;
  if (TARVEK_SRC_OFF + namesEnd > (unsigned long long)capacity)
    failTwice(nameCapacityMessage, long(found.arrSize), long(TARVEK_SRC_OFF + namesEnd));
  unsigned long long dataEnd = align8(ub4(namesEnd));
  for (ub4 i = 0; i < n; ++i)
  {
    const ub4 size = order.sizes[i];
    const unsigned long long need = TARVEK_SRC_OFF + dataEnd + size;
    if (need > (unsigned long long)capacity)
      failTwice(capacityMessage, long(found.arrSize), long(need));
    dataEnd += align8(size);
  }
}

// The library was only read: it is closed once the checks are done.
void closeLibrary(const MarkerResult &found)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  SlfFclose(found.file, &ctx, 0);
}

// The copy being filled and where its buffer lies in it.
struct FillTarget
{
  SlfFile *file;
  sb8 recordTable;   // file position of SrcOff
  ub4 capacity;      // bytes of the whole buffer, ARRSIZE * 4
  ub4 room;          // bytes from SrcOff to the end of the buffer
  ub4 reservedWords; // ARRSIZE, as the capacity message names it
};

// Whether the files at a and b hold the same bytes, but for [skipFrom,
// skipTo) and the store version at version; false when either cannot be
// read whole.
bool sameBytesOutside(const char *a, const char *b, sb8 version, sb8 skipFrom, sb8 skipTo)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  SlfFile *one = SlfFopen(a, 0, 0, SLF_OPEN_READ, 0, &ctx, 0);
  SlfFile *two = one ? SlfFopen(b, 0, 0, SLF_OPEN_READ, 0, &ctx, 0) : nullptr;
  bool same = one && two;
  const sb8 size = same ? librarySize(one, a, &ctx) : 0;
  same = same && librarySize(two, b, &ctx) == size && skipTo <= size;
  std::vector<ub1> left(1 << 16), right(1 << 16);
  for (sb8 at = 0; same && at < size;)
  {
    if (at == skipFrom)
      at = skipTo;
    const sb8 end = at < skipFrom ? std::min(skipFrom, size) : size;
    if (at >= end)
      break;
    const ub4 count = ub4(std::min<sb8>(end - at, sb8(left.size())));
    same = SlfFseekn(one, SLF_SEEK_START, at, 0, &ctx, 0) == 0 &&
           SlfFseekn(two, SLF_SEEK_START, at, 0, &ctx, 0) == 0 &&
           SlfFread(one, left.data(), count, &ctx, 0) == sb4(count) &&
           SlfFread(two, right.data(), count, &ctx, 0) == sb4(count);
    if (same && at <= version && version + 4 <= at + sb8(count))
    {
      std::memset(left.data() + (version - at), 0, 4);
      std::memset(right.data() + (version - at), 0, 4);
    }
    same = same && std::memcmp(left.data(), right.data(), count) == 0;
    at += count;
  }
  if (one)
    SlfFclose(one, &ctx, 0);
  if (two)
    SlfFclose(two, &ctx, 0);
  return same;
}

// Makes the copy of the library that the store fills, and opens it. The
// buffer after the header is left out of the copy, because the store writes
// every byte of it. The copy must show the header that was checked: a
// library rebuilt in the meantime is not filled by these checks.
//
// With an output, the copy goes beside it and is made of the library. In the
// build's mode an output filled before from this very library (the same
// bytes outside the buffer) is cloned instead where the file system shares
// blocks: the store then writes only the pages whose bytes change, where a
// clone of the library would have all of the buffer written again.
FillTarget openCopy(const char *libraryPath, const char *output, bool buildMode,
                    const MarkerResult &found, ReplacementCopy *copy)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  FillTarget target;
  target.recordTable = found.recordTable;
  target.capacity = found.arrSize * 4u;
  target.room = target.capacity - TARVEK_SRC_OFF;
  target.reservedWords = found.arrSize;
  const sb8 headerAt = target.recordTable - TARVEK_SRC_OFF;
  const sb8 hole = 4ll * found.arrSize - TARVEK_SRC_OFF;
  const char *filled = output ? output : libraryPath;
  bool begun = false;
  if (output && buildMode && SlfFileKind(output, &ctx) == SLF_KIND_REGULAR &&
      sameBytesOutside(libraryPath, output, target.recordTable - 12, target.recordTable,
                       headerAt + 4ll * found.arrSize))
    begun = copy->beginAs(output, output, target.recordTable, hole,
                          SLF_REPLACE_CLONE_ONLY, &ctx) == 0;
  tarvekClearError(&ctx);
  if (!begun &&
      (output ? copy->beginAs(libraryPath, output, target.recordTable, hole, 0, &ctx)
              : copy->begin(libraryPath, target.recordTable, hole, &ctx)) != 0)
    tarvekFailWith(&ctx, "Error: can't write to %s\n", filled);
  target.file = SlfFopen(copy->path(), 0, 0, SLF_OPEN_UPDATE, 0, &ctx, 0);
  if (!target.file)
    tarvekFailWith(&ctx, "Error: can't write to %s\n", filled);

  ub4 header[TARVEK_SRC_OFF / 4] = {};
  if (SlfFseekn(target.file, SLF_SEEK_START, headerAt, 0, &ctx, 0) != 0)
    tarvekFailWith(&ctx, "Error: Cannot seek to %d in target file\n", int(headerAt));
  const sb4 got = SlfFread(target.file, header, sizeof header, &ctx, 0);
  if (got < 0)
    tarvekFailWith(&ctx, "Error: Cannot read %s\n", libraryPath);
  const sb8 size = librarySize(target.file, libraryPath, &ctx);
  if (got != sb4(sizeof header) ||
      !std::equal(TARVEK_PATTERN.begin(), TARVEK_PATTERN.end(), header) ||
      header[TARVEK_HDR_VSNNUM / 4] != found.version ||
      header[TARVEK_HDR_NUMFILES / 4] != found.numFiles ||
      header[TARVEK_HDR_ARRSIZE / 4] != found.arrSize || size < target.recordTable + hole)
    tarvekFail("Error: %s changed while it was being stored\n", libraryPath);
  return target;
}

// Writes the names after the record table, each with its NUL, and the zeros
// up to the data start, which it returns.
ub4 writeNames(const FillTarget &target, const StoreOrder &order, tarvekFR *records)
{
  const ub4 n = order.count;
  seekTo(target.file, target.recordTable + sb8(sizeof(tarvekFR)) * n,
         "Error: Cannot seek to %d in target file\n");
  ub4 namesEnd = ub4(sizeof(tarvekFR)) * n;
  for (ub4 i = 0; i < n; ++i)
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    records[i].name_tarvekFR = namesEnd;
    const ub4 length = ub4(std::strlen(order.names[i])) + 1;
    sb4 wrote = SlfFwrite(target.file, order.names[i], length, &ctx, 0);
    if (wrote != sb4(length))
      tarvekFailWith(&ctx, "Error: Cannot write name of %s in the target file\n",
                     order.paths[i]);
    namesEnd += ub4(wrote);
  }
  const ub4 dataStart = align8(namesEnd);
  // Every byte of the buffer is written, the gaps with zeros, so that the
  // filled library depends only on the files stored and not on what an
  // earlier store left there.
  writeZeros(target.file, namesEnd, dataStart, target.room, "the names");
  return dataStart;
}

// Opens a file to be stored; it must still be a regular file.
SlfFile *openToStore(const char *path)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  SlfFile *data = SlfFopen(path, 0, 0, SLF_OPEN_READ, 0, &ctx, 0);
  if (!data)
    tarvekFailWith(&ctx, "Error: Cannot read file %s\n", path);
  // The walk measured what the path named then; a FIFO or a device put in
  // its place since would be stored as whatever it happens to give.
  const sword kind = SlfFkind(data, &ctx);
  if (kind != SLF_KIND_REGULAR)
    tarvekFail("Error: %s is %s, not a regular file\n", path, SlfFileKindText(kind));
  return data;
}

// The copy of the contents into the target: where the current file's
// contents begin, and how much was written since the disk was last asked
// to write.
struct ContentsCopy
{
  const FillTarget &target;
  bool buildMode;
  ub4 dataEnd;
  ub4 unsent = 0;
};

// Copies one file, measured at `measured` bytes, to copy->dataEnd of the
// target, one 2048-byte block at a time: the bytes copied.
ub4 copyFile(ContentsCopy *copy, SlfFile *data, const char *path, ub4 measured)
{
  const FillTarget &target = copy->target;
  ub1 block[blockSize];
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  ub4 copied = 0;
  sb4 got;
  do
  {
    got = SlfFread(data, block, blockSize, &ctx, 0);
    if (got < 0)
      tarvekFailWith(&ctx, "Error: Cannot read file %s\n", path);
    if (got == 0)
      break;
    copied += ub4(got);
    if (copied > measured)
      failChanged(path, measured);
    const unsigned long long need =
        TARVEK_SRC_OFF + copy->dataEnd + (unsigned long long)copied;
    if (need > target.capacity)
      failTwice(capacityMessage, long(target.reservedWords), long(need));
    if (SlfFwrite(target.file, block, ub4(got), &ctx, 0) != got)
      tarvekFailWith(&ctx, "Error: Cannot write %s in the target file\n", path);
    // The disk writes the copy while the store goes on, so that the flush
    // before the rename has little left to wait for.
    copy->unsent += ub4(got);
    if (copy->unsent >= writeOutBytes && !copy->buildMode)
    {
      copy->unsent = 0;
      if (SlfFwriteOut(target.file, &ctx) != 0)
        tarvekFailWith(&ctx, "Error: Cannot write %s in the target file\n", path);
    }
  } while (got == sb4(blockSize));
  return copied;
}

// Copies the contents from dataStart on, each file followed by the zeros up
// to the next 8-byte boundary, and logs each file. Returns where the data
// ends.
ub4 writeContents(const FillTarget &target, const StoreOrder &order, ub4 dataStart,
                  bool buildMode, tarvekFR *records)
{
  ContentsCopy copy{target, buildMode, dataStart};
  for (ub4 i = 0; i < order.count; ++i)
  {
    const char *path = order.paths[i];
    seekTo(target.file, target.recordTable + copy.dataEnd,
           "Error: Cannot seek to %d in target file\n");
    SlfFile *data = openToStore(path);
    const ub4 measured = order.sizes[i];
    records[i].offset_tarvekFR = copy.dataEnd;
    const ub4 copied = copyFile(&copy, data, path, measured);
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    SlfFclose(data, &ctx, 0);
    if (copied != measured)
      failChanged(path, measured);
    writeZeros(target.file, copy.dataEnd + copied, copy.dataEnd + align8(copied),
               target.room, path);
    records[i].size_tarvekFR = copied;
    records[i].attrib_tarvekFR = 0;
    slzprintf("\"%s\", size = %d\n", order.names[i], int(copied));
    copy.dataEnd += align8(copied);
  }
  return copy.dataEnd;
}

// The two totals lines of the log: what was stored, and what was reserved.
void printTotals(ub4 dataEnd, ub4 n, const MarkerResult &found)
{
  slzprintf("totalBytes = %d, arrSize = %d File=%ld\n", int(TARVEK_SRC_OFF + dataEnd),
            int(tarvekArrSize(TARVEK_SRC_OFF + dataEnd)), long(n));
  slzprintf("totalBytes rsvd = %d, arrSize rsvd =%ld, Files rsvd = %ld\n",
            int(found.arrSize * 4u), long(found.arrSize), long(found.numFiles));
}

void writeRecords(const FillTarget &target, const tarvekFR *records, ub4 n)
{
  seekTo(target.file, target.recordTable, "Error: Cannot seek to %d in target file\n");
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  const ub4 bytes = ub4(sizeof(tarvekFR)) * n;
  if (bytes > 0 && SlfFwrite(target.file, records, bytes, &ctx, 0) != sb4(bytes))
    tarvekFailWith(&ctx, "Error: Cannot write header in the target file\n");
}

// The store version goes last: it is what makes a library count as filled.
// The copy is closed with it.
void writeStoreVersion(const FillTarget &target)
{
  seekTo(target.file, target.recordTable - TARVEK_SRC_OFF + TARVEK_HDR_STORE_VERSION,
         "Error: Cannot seek to vsn offset %d in file\n");
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  const ub4 version = vsnnum;
  if (SlfFwrite(target.file, &version, sizeof version, &ctx, 0) != sizeof version)
    tarvekFailWith(&ctx, "Error: Cannot write versin in the target file\n");
  // Writes are buffered: a failure can first show when the file is closed.
  if (SlfFclose(target.file, &ctx, 0) != 0)
    tarvekFailWith(&ctx, "Error: Cannot write header in the target file\n");
}

// Puts the filled copy in the library's place. A log that did not reach its
// file is a failed store: the library stays as it was.
void commitCopy(ReplacementCopy *copy, const char *libraryPath)
{
  // libraryPath: the file the copy replaces, the output when there is one.
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  if (slzflush(&ctx) != 0)
    slzexit(1);
  const sb4 committed = copy->commit(&ctx);
  if (committed == SLF_REPLACE_SUPERSEDED)
    tarvekFail("Error: %s was replaced while it was being stored; the file "
               "now there is kept as it is\n",
               libraryPath);
  if (committed != 0)
    tarvekFailWith(&ctx, "Error: Cannot replace %s\n", libraryPath);
}

} // namespace

void tarvekFillLibrary(const char *libraryPath, const Catalog *catalog,
                       const TarvekStoreOptions &options)
{
  storeInBuild = options.buildMode;
  tarvekCheckLinkLimit(tarvekBufferBytes(catalog->count, catalog->names, catalog->sizes));
  MarkerResult found;
  findBuffer(libraryPath, !options.output && !options.checkOnly, &found);
  checkExports(libraryPath);
  if (options.output && !options.checkOnly)
    restoreSetAside(options.output);
  checkReadable(catalog);
  StoreOrder order;
  orderForImage(catalog, options.separator, &order);
  checkFit(found, libraryPath, order);
  closeLibrary(found);
  if (options.checkOnly)
    return;
  if (options.buildMode)
    SlfReplaceForBuilds();

  ReplacementCopy copy;
  const FillTarget target =
      openCopy(libraryPath, options.output, options.buildMode, found, &copy);
  std::vector<tarvekFR> records(order.count);
  const ub4 dataStart = writeNames(target, order, records.data());
  const ub4 dataEnd =
      writeContents(target, order, dataStart, options.buildMode, records.data());
  writeZeros(target.file, dataEnd, target.room, target.room, "the rest of the buffer");
  printTotals(dataEnd, order.count, found);
  writeRecords(target, records.data(), order.count);
  writeStoreVersion(target);
  commitCopy(&copy, options.output ? options.output : libraryPath);
}
