// The check a data library's image must pass before the runtime hands out a
// byte of it. The generated look-up trusts every word of the image: it
// searches NUMFILES records by name and returns SrcOff plus whatever offset a
// record holds, guarded only by asserts that 32-bit wrap-around defeats and
// that an optimising compiler may drop. So the whole image is checked here,
// once, in 64-bit arithmetic, against the bytes the loader really mapped.
// Nothing here depends on the platform: the loader only says where the marker
// is and how many bytes follow it.
#include "image_layout.h"
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// A name for a message: printable ASCII kept, anything else as \xNN, long
// names cut, since a damaged image can hold any bytes there.
std::string shown(const ub1 *name)
{
  std::string s = "\"";
  size_t i = 0;
  for (; name[i] && i < 80; ++i)
  {
    if (name[i] >= 0x20 && name[i] < 0x7f && name[i] != '"' && name[i] != '\\')
      s += char(name[i]);
    else
    {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(name[i]));
      s += hex;
    }
  }
  s += name[i] ? "\"..." : "\"";
  return s;
}

using zep::num;

// The look-up's comparison of two names in the image.
int lookupOrder(const ub1 *a, const ub1 *b)
{
  return zep_stricmp(reinterpret_cast<const char *>(a),
                     reinterpret_cast<const char *>(b));
}

// Whether two records of a checked image hold the same contents.
bool sameBytes(const ub1 *srcOff, const tarvekFR &a, const tarvekFR &b)
{
  return a.size_tarvekFR == b.size_tarvekFR &&
         (a.offset_tarvekFR == b.offset_tarvekFR ||
          std::memcmp(srcOff + a.offset_tarvekFR, srcOff + b.offset_tarvekFR,
                      a.size_tarvekFR) == 0);
}

// The buffer of an image whose header is readable, with the sizes every
// step of the check measures against. Offsets count from SrcOff, the byte
// after the header; `room` is what lies between SrcOff and the end of the
// buffer.
struct ImageFrame
{
  const ub1 *marker = nullptr;
  const ub1 *srcOff = nullptr;
  unsigned long long n = 0;       // NUMFILES
  unsigned long long arrsize = 0; // ARRSIZE, in 4-byte words
  unsigned long long total = 0;   // the buffer's bytes
  unsigned long long table = 0;   // the record table's bytes
  unsigned long long room = 0;
};

// The buffer ARRSIZE gives: no smaller than the header, inside the bytes
// mapped and, when the file says, the size compiled in.
bool frameImage(const ub1 *marker, size_t available, size_t compiledBytes, ImageFrame *f,
                std::string *why)
{
  f->marker = marker;
  f->srcOff = marker + TARVEK_SRC_OFF;
  f->n = tarvekImageWord(marker + TARVEK_HDR_NUMFILES);
  f->arrsize = tarvekImageWord(marker + TARVEK_HDR_ARRSIZE);
  f->total = f->arrsize * 4;
  f->table = sizeof(tarvekFR) * f->n;
  if (f->total < TARVEK_SRC_OFF)
  {
    *why = "ARRSIZE " + num(f->arrsize) + " is smaller than the 32-byte header";
    return false;
  }
  f->room = f->total - TARVEK_SRC_OFF;
  if (f->total > available)
  {
    *why = "the " + num(f->total) + "-byte buffer (ARRSIZE " + num(f->arrsize) +
           ") reaches past the " + num(available) + " bytes mapped from its marker on";
    return false;
  }
  // An optimising compiler folds the generated Init's comparison of ARRSIZE
  // with its own constant, while the look-up's asserts keep the compiled
  // size: records checked against a raised ARRSIZE could still abort there.
  if (compiledBytes != 0 && f->total != compiledBytes)
  {
    *why = "ARRSIZE " + num(f->arrsize) + " does not match the " + num(compiledBytes) +
           "-byte buffer compiled into the library";
    return false;
  }
  return true;
}

// NUMFILES: its records fit the buffer, and it is the count compiled in.
bool checkRecordCount(const ImageFrame &f, ub4 compiledCount, std::string *why)
{
  if (f.table + TARVEK_SRC_OFF > f.total)
  {
    *why = "NUMFILES " + num(f.n) + ": " + num(f.n) + " records do not fit the " +
           num(f.total) + "-byte buffer";
    return false;
  }
  if (f.n != compiledCount)
  {
    *why = "NUMFILES " + num(f.n) + " differs from the " + num(compiledCount) +
           " files the library was built for";
    return false;
  }
  return true;
}

// Record i on its own: name and contents inside the buffer, its name in
// the look-up's order after the name before it.
bool checkRecord(const ImageFrame &f, unsigned long long i, std::string *why)
{
  const tarvekFR r = tarvekImageRecord(f.marker, ub4(i));
  const std::string rec = "record " + num(i) + ": ";
  if (r.name_tarvekFR < f.table)
  {
    *why = rec + "name offset " + num(r.name_tarvekFR) + " lies inside the record table";
    return false;
  }
  if (r.name_tarvekFR >= f.room)
  {
    *why = rec + "name offset " + num(r.name_tarvekFR) + " lies outside the " +
           num(f.total) + "-byte buffer";
    return false;
  }
  const ub1 *name = f.srcOff + r.name_tarvekFR;
  if (!std::memchr(name, 0, size_t(f.room - r.name_tarvekFR)))
  {
    *why = rec + "the name at offset " + num(r.name_tarvekFR) +
           " has no NUL inside the " + num(f.total) + "-byte buffer";
    return false;
  }
  // The contents may not overlap the record table: the generated look-up
  // asserts size < buffer - records, which such a record could break.
  if (r.offset_tarvekFR < f.table)
  {
    *why = rec + "contents offset " + num(r.offset_tarvekFR) +
           " lies inside the record table";
    return false;
  }
  if (static_cast<unsigned long long>(r.offset_tarvekFR) + r.size_tarvekFR > f.room)
  {
    *why = rec + "contents at offset " + num(r.offset_tarvekFR) + " of " +
           num(r.size_tarvekFR) + " bytes reach past the end of the " + num(f.total) +
           "-byte buffer";
    return false;
  }
  if (i == 0)
    return true;
  const ub1 *previous = f.srcOff + tarvekImageRecord(f.marker, ub4(i - 1)).name_tarvekFR;
  if (lookupOrder(previous, name) <= 0)
    return true;
  *why = "records " + num(i - 1) + " and " + num(i) +
         " are out of the look-up's order: " + shown(previous) + " before " + shown(name);
  return false;
}

// The exact layout: the names back to back right after the record table,
// in record order; each file's contents at the next multiple of 8 after
// the names or the file before it. What a store phase writes is exactly
// this, so a record that points anywhere else, even inside the buffer, was
// changed afterwards. The layout may end before the buffer does. First the
// names: *namesEnd is where they end.
bool checkNameLayout(const ImageFrame &f, unsigned long long *namesEnd, std::string *why)
{
  unsigned long long expected = f.table;
  for (unsigned long long i = 0; i < f.n; ++i)
  {
    const tarvekFR r = tarvekImageRecord(f.marker, ub4(i));
    if (r.name_tarvekFR != expected)
    {
      *why = "record " + num(i) + ": name offset " + num(r.name_tarvekFR) +
             (i == 0 ? " is not the end of the record table, " + num(expected)
                     : " does not follow the name of record " + num(i - 1) +
                           ", which ends at " + num(expected));
      return false;
    }
    expected +=
        std::strlen(reinterpret_cast<const char *>(f.srcOff + r.name_tarvekFR)) + 1;
  }
  *namesEnd = expected;
  return true;
}

// Then the contents, from the end of the names, aligned.
bool checkContentsLayout(const ImageFrame &f, unsigned long long namesEnd,
                         std::string *why)
{
  unsigned long long expected = align8(namesEnd);
  for (unsigned long long i = 0; i < f.n; ++i)
  {
    const tarvekFR r = tarvekImageRecord(f.marker, ub4(i));
    if (r.offset_tarvekFR % 8 != 0)
    {
      *why = "record " + num(i) + ": contents offset " + num(r.offset_tarvekFR) +
             " is not a multiple of 8";
      return false;
    }
    if (r.offset_tarvekFR != expected)
    {
      *why =
          "record " + num(i) + ": contents offset " + num(r.offset_tarvekFR) +
          " is not " + num(expected) + ", where " +
          (i == 0 ? "the names end" : "the contents of record " + num(i - 1) + " end") +
          " (rounded up to 8)";
      return false;
    }
    expected += align8<unsigned long long>(r.size_tarvekFR);
  }
  return true;
}

// The look-up answers names it cannot tell apart with either record, so
// such records are sound only as one file stored twice: the same bytes.
bool checkTwins(const ImageFrame &f, std::string *why)
{
  for (unsigned long long i = 1; i < f.n; ++i)
  {
    const tarvekFR p = tarvekImageRecord(f.marker, ub4(i - 1));
    const tarvekFR r = tarvekImageRecord(f.marker, ub4(i));
    if (lookupOrder(f.srcOff + p.name_tarvekFR, f.srcOff + r.name_tarvekFR) == 0 &&
        !sameBytes(f.srcOff, p, r))
    {
      *why = "records " + num(i - 1) + " and " + num(i) + " have names the look-up " +
             "cannot tell apart, " + shown(f.srcOff + p.name_tarvekFR) + " and " +
             shown(f.srcOff + r.name_tarvekFR) + ", but different contents";
      return false;
    }
  }
  return true;
}

} // namespace

namespace zep
{

const ub1 *findImageMarker(const ub1 *begin, size_t length)
{
  const ub1 firstByte = *reinterpret_cast<const ub1 *>(TARVEK_PATTERN.data());
  const ub1 *p = begin;
  const ub1 *end = begin + length;
  while (end - p >= TARVEK_SRC_OFF)
  {
    p = static_cast<const ub1 *>(
        std::memchr(p, firstByte, size_t(end - p) - (TARVEK_SRC_OFF - 1)));
    if (!p)
      return nullptr;
    if (std::memcmp(p, TARVEK_PATTERN.data(), TARVEK_PATLEN) == 0)
      return p;
    ++p;
  }
  return nullptr;
}

ImageState checkImage(const ub1 *marker, size_t available, ub4 compiledCount,
                      size_t compiledBytes, ub4 runtimeVersion, std::string *why)
{
  if (!marker)
  {
    *why = "no image marker in the loaded library";
    return ImageState::damaged;
  }
  if (available < TARVEK_SRC_OFF)
  {
    *why = "the image header reaches past the end of its segment";
    return ImageState::damaged;
  }
  ImageFrame f;
  if (!frameImage(marker, available, compiledBytes, &f, why))
    return ImageState::damaged;
  const ub4 storeVersion = tarvekImageWord(marker + TARVEK_HDR_STORE_VERSION);
  if (storeVersion == 0)
    return ImageState::notFilled;
  if (storeVersion != runtimeVersion)
  {
    char text[96];
    std::snprintf(text, sizeof text, "store version %#x is not this runtime's %#x",
                  storeVersion, runtimeVersion);
    *why = text;
    return ImageState::damaged;
  }
  if (!checkRecordCount(f, compiledCount, why))
    return ImageState::damaged;
  for (unsigned long long i = 0; i < f.n; ++i)
    if (!checkRecord(f, i, why))
      return ImageState::damaged;
  unsigned long long namesEnd = 0;
  if (!checkNameLayout(f, &namesEnd, why) || !checkContentsLayout(f, namesEnd, why) ||
      !checkTwins(f, why))
    return ImageState::damaged;
  return ImageState::sound;
}

bool lookupAnswers(const ub1 *marker, ub4 index, const ub1 *found, ub4 size)
{
  const ub1 *srcOff = marker + TARVEK_SRC_OFF;
  const tarvekFR r = tarvekImageRecord(marker, index);
  if (found == srcOff + r.offset_tarvekFR)
    return size == r.size_tarvekFR;
  // Another record: right only when it is a copy of this one. An empty
  // file shares its offset with the file after it, so every record at that
  // offset is looked at.
  if (size != r.size_tarvekFR)
    return false;
  const ub4 n = tarvekImageWord(marker + TARVEK_HDR_NUMFILES);
  for (ub4 i = 0; i < n; ++i)
  {
    const tarvekFR other = tarvekImageRecord(marker, i);
    if (found == srcOff + other.offset_tarvekFR &&
        lookupOrder(srcOff + other.name_tarvekFR, srcOff + r.name_tarvekFR) == 0 &&
        sameBytes(srcOff, other, r))
      return true;
  }
  return false;
}

} // namespace zep
