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
} // namespace

void tarvekFindMarker(const char *path, MarkerResult *result)
{
  result->recordTable = 0;
  result->file = nullptr;
  result->version = 0;
  result->numFiles = 0;
  result->arrSize = 0;

  OsErrorContext ctx;
  tarvekClearError(&ctx);
  // Only read: the store writes into a copy of the library. A library that
  // a running process has loaded can be read, where Windows lets nobody open
  // it for writing; whether it may be replaced is the copy's question.
  SlfFile *file = SlfFopen(path, 0, 0, SLF_OPEN_READ, 0, &ctx, 0);
  if (!file)
  {
    tarvekReportFailure("Error: can't write to %s\n", path);
    tarvekReportBlock(&ctx);
    OsErrorContext kindCtx;
    tarvekClearError(&kindCtx);
    if (SlfFileKind(path, &kindCtx) == SLF_KIND_MISSING)
      tarvekSay("%s does not exist: compile and link the text of tarvek -c into "
                "it first", path);
    else
      tarvekSay("%s cannot be opened for reading", path);
    tarvekEndRun();
  }

  ub1 block[blockSize];
  sb8 blockStart = 0; // file position of block[0]
  ub4 k = 0;          // marker bytes matched so far
  sb8 candidate = 0;  // file position where the partial match began
  sb4 got;
  while ((got = SlfFread(file, block, blockSize, &ctx, 0)) > 0)
  {
    const ub4 count = ub4(got);
    sb8 nextStart = blockStart + count;
    for (ub4 i = 0; i < count; ++i)
    {
      if (k == 0)
      {
        // Nothing matched yet: only a 0xdd can start the marker.
        const void *dd = std::memchr(block + i, marker.bytes[0], count - i);
        if (!dd)
          break;
        i = ub4(static_cast<const ub1 *>(dd) - block);
      }
      const ub1 c = block[i];
      if (c == marker.bytes[k])
      {
        if (k == 0)
          candidate = blockStart + i;
        ++k;
      }
      else
      {
        k = 0;
        candidate = blockStart + i;
        if (c == marker.bytes[0])
          k = 1;
        continue;
      }
      if (k < TARVEK_PATLEN)
        continue;

      // The whole marker: the header is the next 16 bytes.
      const ub4 after = count - i - 1;
      const ub1 *header = block + i + 1;
      if (after < TARVEK_ARR_HDR)
      {
        std::memmove(block, block + i + 1, after);
        sb4 more = SlfFread(file, block + after, TARVEK_ARR_HDR - after, &ctx, 0);
        if (more != sb4(TARVEK_ARR_HDR - after))
        {
          // A cut header at the end of the file: no occurrence here.
          k = 0;
          nextStart += more > 0 ? more : 0;
          break;
        }
        header = block;
      }
      result->recordTable = candidate + TARVEK_SRC_OFF;
      result->file = file;
      result->version = headerWord(header, TARVEK_HDR_VSNNUM);
      result->numFiles = headerWord(header, TARVEK_HDR_NUMFILES);
      result->arrSize = headerWord(header, TARVEK_HDR_ARRSIZE);
      return; // the first occurrence is the result
    }
    blockStart = nextStart;
  }
  SlfFclose(file, &ctx, 0);
  tarvekReportFailure("Error: marker not found in %s\n", path);
}
