// The marker search.
#include "image/marker_search.h"

#include "base/error_context.h"
#include "image/image_format.h"

#include <cstring>

namespace
{
constexpr ub4 blockSize = 2048;

// The marker as bytes in host order.
struct MarkerBytes
{
  ub1 bytes[TARVEK_PATLEN];
  MarkerBytes() { std::memcpy(bytes, TARVEK_PATTERN.data(), sizeof bytes); }
};
const MarkerBytes marker;

// A header word, by its offset from the marker, read from the header alone.
ub4 headerWord(const ub1 *header, ub4 offset)
{
  return tarvekImageWord(header + offset - TARVEK_PATLEN);
}

// Opens the library for reading; a library that cannot be opened ends the
// run, saying whether it is missing.
SlfFile *openLibrary(const char *path, OsErrorContext *ctx)
{
  // Only read: the store writes into a copy of the library. A library that
  // a running process has loaded can be read, where Windows lets nobody open
  // it for writing; whether it may be replaced is the copy's question.
  SlfFile *file = SlfFopen(path, 0, 0, SLF_OPEN_READ, 0, ctx, 0);
  if (file)
    return file;
  tarvekReportFailure("Error: can't write to %s\n", path);
  tarvekReportBlock(ctx);
  OsErrorContext kindCtx;
  tarvekClearError(&kindCtx);
  if (SlfFileKind(path, &kindCtx) == SLF_KIND_MISSING)
    tarvekSay("%s does not exist: compile and link the text of tarvek -c into "
              "it first",
              path);
  else
    tarvekSay("%s cannot be opened for reading", path);
  tarvekEndRun();
}

// How far the search has come: the marker bytes matched so far, carried
// from one block into the next.
struct MarkerScan
{
  sb8 blockStart = 0; // file position of block[0]
  ub4 matched = 0;    // marker bytes matched so far
  sb8 candidate = 0;  // file position where the partial match began
};

// Feeds block[0, count) to the scan: the index of the marker's last byte,
// or count when the block ends before the whole marker.
ub4 scanBlock(MarkerScan *scan, const ub1 *block, ub4 count)
{
  for (ub4 i = 0; i < count; ++i)
  {
    if (scan->matched == 0)
    {
      // Nothing matched yet: only a 0xdd can start the marker.
      const void *dd = std::memchr(block + i, marker.bytes[0], count - i);
      if (!dd)
        return count;
      i = ub4(static_cast<const ub1 *>(dd) - block);
    }
    const ub1 c = block[i];
    if (c == marker.bytes[scan->matched])
    {
      if (scan->matched == 0)
        scan->candidate = scan->blockStart + i;
      if (++scan->matched == TARVEK_PATLEN)
        return i;
    }
    else
    {
      scan->matched = 0;
      scan->candidate = scan->blockStart + i;
      if (c == marker.bytes[0])
        scan->matched = 1;
    }
  }
  return count;
}

// The header after a marker that ends at block[last]: in the block, or
// moved to the block's start and completed from the file. Null when the
// file ends first (*extra then counts the bytes read past the block).
const ub1 *headerAfter(SlfFile *file, ub1 *block, ub4 count, ub4 last, sb8 *extra,
                       OsErrorContext *ctx)
{
  const ub4 after = count - last - 1;
  if (after >= TARVEK_ARR_HDR)
    return block + last + 1;
  std::memmove(block, block + last + 1, after);
  const sb4 more = SlfFread(file, block + after, TARVEK_ARR_HDR - after, ctx, 0);
  if (more == sb4(TARVEK_ARR_HDR - after))
    return block;
  *extra = more > 0 ? more : 0;
  return nullptr;
}
} // namespace

void tarvekFindMarker(const char *path, MarkerResult *result)
{
  *result = MarkerResult{};
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  SlfFile *file = openLibrary(path, &ctx);
  ub1 block[blockSize];
  MarkerScan scan;
  sb4 got;
  while ((got = SlfFread(file, block, blockSize, &ctx, 0)) > 0)
  {
    const ub4 count = ub4(got);
    sb8 nextStart = scan.blockStart + count;
    const ub4 last = scanBlock(&scan, block, count);
    if (last < count)
    {
      // The whole marker: the header is the next 16 bytes.
      sb8 extra = 0;
      if (const ub1 *header = headerAfter(file, block, count, last, &extra, &ctx))
      {
        result->recordTable = scan.candidate + TARVEK_SRC_OFF;
        result->file = file;
        result->version = headerWord(header, TARVEK_HDR_VSNNUM);
        result->numFiles = headerWord(header, TARVEK_HDR_NUMFILES);
        result->arrSize = headerWord(header, TARVEK_HDR_ARRSIZE);
        return; // the first occurrence is the result
      }
      // A cut header at the end of the file: no occurrence here.
      scan.matched = 0;
      nextStart += extra;
    }
    scan.blockStart = nextStart;
  }
  SlfFclose(file, &ctx, 0);
  tarvekReportFailure("Error: marker not found in %s\n", path);
}
