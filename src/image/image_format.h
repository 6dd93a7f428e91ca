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

// The order of records: ASCII case-insensitive, as the generated look-up
// compares, ties broken by byte order. Negative, 0 or positive.
int tarvekNameCompare(const char *a, const char *b);

#endif
