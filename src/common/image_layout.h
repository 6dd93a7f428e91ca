/*
 * image_layout.h - the layout of the file buffer that carries a data
 * library's files, written once for the tool that fills it and the runtime
 * that reads it.
 *
 * The buffer is an array of ub4 words in host byte order: the 16-byte marker,
 * the 16-byte array header (VSNNUM, store version, NUMFILES, ARRSIZE), then
 * from SrcOff (buffer + 32) the record table, the name area and the
 * 8-byte-aligned data area. Every offset stored in the image counts from
 * SrcOff. The source that "tarvek -c" generates spells the same layout in C
 * text of its own; this header is for the C++ of the tool and the runtime.
 */
#ifndef ZEP_IMAGE_LAYOUT_H
#define ZEP_IMAGE_LAYOUT_H

#include <zep.h>

#include <array>
#include <cstring>

// The marker that opens the buffer: four words in host order. The store
// phase finds the buffer in the library file by it, the runtime in the
// loaded library or the mapped file.
constexpr std::array<ub4, 4> TARVEK_PATTERN = {0x97C6DEDDu, 0xAEE8D7ACu, 0xEDA80000u,
                                               0x00000001u};
constexpr ub4 TARVEK_PATLEN = 16;
constexpr ub4 TARVEK_ARR_HDR = 16;
constexpr ub4 TARVEK_SRC_OFF = TARVEK_PATLEN + TARVEK_ARR_HDR;
static_assert(sizeof TARVEK_PATTERN == TARVEK_PATLEN);

// Header words by byte offset from the marker's first byte.
constexpr ub4 TARVEK_HDR_VSNNUM = 16;
constexpr ub4 TARVEK_HDR_STORE_VERSION = 20;
constexpr ub4 TARVEK_HDR_NUMFILES = 24;
constexpr ub4 TARVEK_HDR_ARRSIZE = 28;

// One record of the table at SrcOff.
struct tarvekFR
{
  ub4 offset_tarvekFR; // contents, from SrcOff; a multiple of 8
  ub4 name_tarvekFR;   // NUL-terminated name, from SrcOff
  ub4 size_tarvekFR;   // exact size in bytes
  ub4 attrib_tarvekFR; // always 0
};
static_assert(sizeof(tarvekFR) == 16);

// x rounded up to a multiple of 8, in the width it is given: contents start
// at multiples of 8 from SrcOff.
template <typename T> constexpr T align8(T x) { return T((x + 7) & ~T(7)); }

// The size rule: totalBytes of a buffer for n files whose names take
// nameBytes (each name + 1) and whose aligned sizes add up to dataBytes. It
// is counted in 64 bits so that no sum wraps; a buffer that can be linked
// fits 32 bits.
constexpr unsigned long long tarvekTotalBytes(unsigned long long n,
                                              unsigned long long nameBytes,
                                              unsigned long long dataBytes)
{
  return align8(nameBytes) + dataBytes + sizeof(tarvekFR) * n + TARVEK_SRC_OFF;
}
// ARRSIZE: the buffer's length in words.
constexpr ub4 tarvekArrSize(ub4 totalBytes) { return (totalBytes + 3u) / 4u; }

// The image word at `at`, in the machine's order; `at` need not be aligned.
inline ub4 tarvekImageWord(const ub1 *at)
{
  ub4 w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// Record `index` of the image whose marker is at `marker`; the caller makes
// sure it lies inside the buffer.
inline tarvekFR tarvekImageRecord(const ub1 *marker, ub4 index)
{
  tarvekFR r;
  std::memcpy(&r, marker + TARVEK_SRC_OFF + sizeof r * index, sizeof r);
  return r;
}

// The order of records: by zep_stricmp, the comparison of the generated
// look-up (ASCII letters folded to lower case), ties broken by byte order.
// Negative, 0 or positive.
inline int tarvekNameCompare(const char *a, const char *b)
{
  const int folded = zep_stricmp(a, b);
  return folded != 0 ? folded : std::strcmp(a, b);
}

#endif
