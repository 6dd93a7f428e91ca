/*
 * image_format.h - the file buffer that both build phases share.
 *
 * The buffer is an array of ub4 words in host byte order: the 16-byte marker,
 * the 16-byte array header (VSNNUM, store version, NUMFILES, ARRSIZE), then
 * from SrcOff (buffer + 32) the record table, the name area and the
 * 8-byte-aligned data area. Every offset stored in the image counts from
 * SrcOff. All size arithmetic is unsigned 32-bit, like the image's fields.
 */
#ifndef TARVEK_IMAGE_IMAGE_FORMAT_H
#define TARVEK_IMAGE_IMAGE_FORMAT_H

#include "platform/zep_runtime.h"

#include <array>

constexpr std::array<ub4, 4> TARVEK_PATTERN = {
    ZEP_IMAGE_MARKER_0, ZEP_IMAGE_MARKER_1, ZEP_IMAGE_MARKER_2,
    ZEP_IMAGE_MARKER_3};
constexpr ub4 TARVEK_PATLEN = 16;
constexpr ub4 TARVEK_ARR_HDR = 16;
constexpr ub4 TARVEK_SRC_OFF = TARVEK_PATLEN + TARVEK_ARR_HDR;

// Header words by byte offset from the marker's first byte.
constexpr ub4 TARVEK_HDR_VSNNUM = 16;
constexpr ub4 TARVEK_HDR_STORE_VERSION = 20;
constexpr ub4 TARVEK_HDR_NUMFILES = 24;
constexpr ub4 TARVEK_HDR_ARRSIZE = 28;

// Positions inside the library file are signed 32-bit: the whole buffer must
// lie below this.
constexpr long long TARVEK_FILE_LIMIT = 0x80000000LL;

// The largest buffer, in bytes, that a data library links with. The
// library's code reaches the data after the buffer, or the buffer itself,
// with 32-bit PC-relative offsets in the default code model, so the buffer
// and the rest of the library must span less than 2 GiB; what the rest
// takes depends on the linker's layout and page alignment. With the
// generated source alone, bfd failed with 8 KiB to spare and linked with
// 10 KiB, lld failed with 4 KiB to spare; gold and mold were alike. 64 KiB
// below 2 GiB leaves a margin for every compiler, option and linker. A
// larger code model would not gain more than that margin: the buffer must
// lie within the first 2 GiB of the library file all the same.
constexpr unsigned long long TARVEK_LINK_LIMIT = 0x80000000ull - 0x10000;

struct tarvekFR
{
  ub4 offset_tarvekFR; // contents, from SrcOff; a multiple of 8
  ub4 name_tarvekFR;   // NUL-terminated name, from SrcOff
  ub4 size_tarvekFR;   // exact size in bytes
  ub4 attrib_tarvekFR; // always 0
};
static_assert(sizeof(tarvekFR) == 16);

constexpr ub4 align8(ub4 x) { return (x + 7u) & ~7u; }

// The size rule: totalBytes of a buffer for n files whose names take
// nameBytes (each name + 1) and whose aligned sizes add up to dataBytes.
constexpr ub4 tarvekTotalBytes(ub4 n, ub4 nameBytes, ub4 dataBytes)
{
  return align8(nameBytes) + dataBytes + 16u * n + TARVEK_SRC_OFF;
}
constexpr ub4 tarvekArrSize(ub4 totalBytes) { return (totalBytes + 3u) / 4u; }

// The buffer bytes (totalBytes) that n files with these names and sizes
// need, counted in 64 bits so that no sum wraps.
unsigned long long tarvekBufferBytes(ub4 n, const char *const *names,
                                     const ub4 *sizes);

// Ends the run with an "Error: " line naming the limit when a buffer of
// totalBytes could not be linked into a data library.
void tarvekCheckLinkLimit(unsigned long long totalBytes);

// The order of records: ASCII case-insensitive, as the generated look-up
// compares, ties broken by byte order. Negative, 0 or positive.
int tarvekNameCompare(const char *a, const char *b);

#endif
