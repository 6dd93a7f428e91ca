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
  return zep_stricmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b));
}

// Whether two records of a checked image hold the same contents.
bool sameBytes(const ub1 *srcOff, const tarvekFR &a, const tarvekFR &b)
{
  return a.size_tarvekFR == b.size_tarvekFR &&
         (a.offset_tarvekFR == b.offset_tarvekFR ||
          std::memcmp(srcOff + a.offset_tarvekFR, srcOff + b.offset_tarvekFR,
                      a.size_tarvekFR) == 0);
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
  const ub4 storeVersion = tarvekImageWord(marker + TARVEK_HDR_STORE_VERSION);
  const unsigned long long n = tarvekImageWord(marker + TARVEK_HDR_NUMFILES);
  const unsigned long long arrsize = tarvekImageWord(marker + TARVEK_HDR_ARRSIZE);
  const unsigned long long total = arrsize * 4;
  if (total < TARVEK_SRC_OFF)
  {
    *why = "ARRSIZE " + num(arrsize) + " is smaller than the 32-byte header";
    return ImageState::damaged;
  }
  if (total > available)
  {
    *why = "the " + num(total) + "-byte buffer (ARRSIZE " + num(arrsize) +
           ") reaches past the " + num(available) + " bytes mapped from its marker on";
    return ImageState::damaged;
  }
  // An optimising compiler folds the generated Init's comparison of ARRSIZE
  // with its own constant, while the look-up's asserts keep the compiled
  // size: records checked against a raised ARRSIZE could still abort there.
  if (compiledBytes != 0 && total != compiledBytes)
  {
    *why = "ARRSIZE " + num(arrsize) + " does not match the " + num(compiledBytes) +
           "-byte buffer compiled into the library";
    return ImageState::damaged;
  }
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
  const unsigned long long table = sizeof(tarvekFR) * n;
  if (table + TARVEK_SRC_OFF > total)
  {
    *why = "NUMFILES " + num(n) + ": " + num(n) + " records do not fit the " +
           num(total) + "-byte buffer";
    return ImageState::damaged;
  }
  if (n != compiledCount)
  {
    *why = "NUMFILES " + num(n) + " differs from the " + num(compiledCount) +
           " files the library was built for";
    return ImageState::damaged;
  }
  // Offsets count from SrcOff, the byte after the header; `room` is what
  // lies between SrcOff and the end of the buffer.
  const ub1 *srcOff = marker + TARVEK_SRC_OFF;
  const unsigned long long room = total - TARVEK_SRC_OFF;

  // Every record on its own: name and contents inside the buffer, names in
  // the look-up's order.
  for (unsigned long long i = 0; i < n; ++i)
  {
    const tarvekFR r = tarvekImageRecord(marker, ub4(i));
    const std::string rec = "record " + num(i) + ": ";
    if (r.name_tarvekFR < table)
    {
      *why = rec + "name offset " + num(r.name_tarvekFR) + " lies inside the record table";
      return ImageState::damaged;
    }
    if (r.name_tarvekFR >= room)
    {
      *why = rec + "name offset " + num(r.name_tarvekFR) + " lies outside the " + num(total) +
             "-byte buffer";
      return ImageState::damaged;
    }
    const ub1 *name = srcOff + r.name_tarvekFR;
    if (!std::memchr(name, 0, size_t(room - r.name_tarvekFR)))
    {
      *why = rec + "the name at offset " + num(r.name_tarvekFR) + " has no NUL inside the " +
             num(total) + "-byte buffer";
      return ImageState::damaged;
    }
    // The contents may not overlap the record table: the generated look-up
    // asserts size < buffer - records, which such a record could break.
    if (r.offset_tarvekFR < table)
    {
      *why = rec + "contents offset " + num(r.offset_tarvekFR) + " lies inside the record table";
      return ImageState::damaged;
    }
    if (static_cast<unsigned long long>(r.offset_tarvekFR) + r.size_tarvekFR > room)
    {
      *why = rec + "contents at offset " + num(r.offset_tarvekFR) + " of " + num(r.size_tarvekFR) +
             " bytes reach past the end of the " + num(total) + "-byte buffer";
      return ImageState::damaged;
    }
    if (i == 0)
      continue;
    const tarvekFR p = tarvekImageRecord(marker, ub4(i - 1));
    const ub1 *previous = srcOff + p.name_tarvekFR;
    const int order = lookupOrder(previous, name);
    if (order > 0)
    {
      *why = "records " + num(i - 1) + " and " + num(i) +
             " are out of the look-up's order: " + shown(previous) + " before " +
             shown(name);
      return ImageState::damaged;
    }
  }

  // The exact layout: the names back to back right after the record table,
  // in record order; each file's contents at the next multiple of 8 after
  // the names or the file before it. What a store phase writes is exactly
  // this, so a record that points anywhere else, even inside the buffer, was
  // changed afterwards. The layout may end before the buffer does.
  unsigned long long expected = table;
  for (unsigned long long i = 0; i < n; ++i)
  {
    const tarvekFR r = tarvekImageRecord(marker, ub4(i));
    if (r.name_tarvekFR != expected)
    {
      *why = "record " + num(i) + ": name offset " + num(r.name_tarvekFR) +
             (i == 0 ? " is not the end of the record table, " + num(expected)
                     : " does not follow the name of record " + num(i - 1) + ", which ends at " +
                           num(expected));
      return ImageState::damaged;
    }
    expected += std::strlen(reinterpret_cast<const char *>(srcOff + r.name_tarvekFR)) + 1;
  }
  expected = align8(expected); // the end of the names, aligned
  for (unsigned long long i = 0; i < n; ++i)
  {
    const tarvekFR r = tarvekImageRecord(marker, ub4(i));
    if (r.offset_tarvekFR % 8 != 0)
    {
      *why = "record " + num(i) + ": contents offset " + num(r.offset_tarvekFR) +
             " is not a multiple of 8";
      return ImageState::damaged;
    }
    if (r.offset_tarvekFR != expected)
    {
      *why = "record " + num(i) + ": contents offset " + num(r.offset_tarvekFR) + " is not " +
             num(expected) + ", where " +
             (i == 0 ? "the names end" : "the contents of record " + num(i - 1) + " end") +
             " (rounded up to 8)";
      return ImageState::damaged;
    }
    expected += align8<unsigned long long>(r.size_tarvekFR);
  }

  // The look-up answers names it cannot tell apart with either record, so
  // such records are sound only as one file stored twice: the same bytes.
  for (unsigned long long i = 1; i < n; ++i)
  {
    const tarvekFR p = tarvekImageRecord(marker, ub4(i - 1));
    const tarvekFR r = tarvekImageRecord(marker, ub4(i));
    if (lookupOrder(srcOff + p.name_tarvekFR, srcOff + r.name_tarvekFR) == 0 &&
        !sameBytes(srcOff, p, r))
    {
      *why = "records " + num(i - 1) + " and " + num(i) + " have names the look-up " +
             "cannot tell apart, " + shown(srcOff + p.name_tarvekFR) + " and " +
             shown(srcOff + r.name_tarvekFR) + ", but different contents";
      return ImageState::damaged;
    }
  }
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
