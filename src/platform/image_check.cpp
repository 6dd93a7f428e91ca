// The check a data library's image must pass before the runtime hands out a
// byte of it. The generated look-up trusts every word of the image: it
// searches NUMFILES records by name and returns SrcOff plus whatever offset a
// record holds, guarded only by asserts that 32-bit wrap-around defeats and
// that an optimising compiler may drop. So the whole image is checked here,
// once, in 64-bit arithmetic, against the bytes the loader really mapped.
// Nothing here depends on the platform: the loader only says where the marker
// is and how many bytes follow it.
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr size_t headerBytes = zep::imageHeaderBytes;
constexpr unsigned long long recordBytes = 16;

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

std::string num(unsigned long long v) { return std::to_string(v); }

// Whether two records of a checked image hold the same contents.
bool sameBytes(const ub1 *srcOff, const zep::ImageRecord &a, const zep::ImageRecord &b)
{
  return a.size == b.size &&
         (a.offset == b.offset || std::memcmp(srcOff + a.offset, srcOff + b.offset, a.size) == 0);
}

} // namespace

namespace zep
{
ub4 imageWord(const ub1 *at)
{
  ub4 w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

int lookupCompare(const ub1 *a, const ub1 *b)
{
  for (;; ++a, ++b)
  {
    const int x = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
    const int y = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
    if (x != y || x == 0)
      return x - y;
  }
}
} // namespace zep

namespace zep
{

ImageRecord imageRecord(const ub1 *marker, ub4 index)
{
  const ub1 *at = marker + headerBytes + recordBytes * index;
  return {zep::imageWord(at), zep::imageWord(at + 4), zep::imageWord(at + 8), zep::imageWord(at + 12)};
}

ImageState checkImage(const ub1 *marker, size_t available, ub4 compiledCount,
                      size_t compiledBytes, ub4 runtimeVersion, std::string *why)
{
  if (!marker)
  {
    *why = "no image marker in the loaded library";
    return ImageState::damaged;
  }
  if (available < headerBytes)
  {
    *why = "the image header reaches past the end of its segment";
    return ImageState::damaged;
  }
  const ub4 storeVersion = zep::imageWord(marker + 20);
  const unsigned long long n = zep::imageWord(marker + 24);
  const unsigned long long arrsize = zep::imageWord(marker + 28);
  const unsigned long long total = arrsize * 4;
  if (total < headerBytes)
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
  const unsigned long long table = recordBytes * n;
  if (table + headerBytes > total)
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
  const ub1 *srcOff = marker + headerBytes;
  const unsigned long long room = total - headerBytes;

  // Every record on its own: name and contents inside the buffer, names in
  // the look-up's order.
  for (unsigned long long i = 0; i < n; ++i)
  {
    const ImageRecord r = imageRecord(marker, ub4(i));
    const std::string rec = "record " + num(i) + ": ";
    if (r.name < table)
    {
      *why = rec + "name offset " + num(r.name) + " lies inside the record table";
      return ImageState::damaged;
    }
    if (r.name >= room)
    {
      *why = rec + "name offset " + num(r.name) + " lies outside the " + num(total) +
             "-byte buffer";
      return ImageState::damaged;
    }
    const ub1 *name = srcOff + r.name;
    if (!std::memchr(name, 0, size_t(room - r.name)))
    {
      *why = rec + "the name at offset " + num(r.name) + " has no NUL inside the " +
             num(total) + "-byte buffer";
      return ImageState::damaged;
    }
    // The contents may not overlap the record table: the generated look-up
    // asserts size < buffer - records, which such a record could break.
    if (r.offset < table)
    {
      *why = rec + "contents offset " + num(r.offset) + " lies inside the record table";
      return ImageState::damaged;
    }
    if (static_cast<unsigned long long>(r.offset) + r.size > room)
    {
      *why = rec + "contents at offset " + num(r.offset) + " of " + num(r.size) +
             " bytes reach past the end of the " + num(total) + "-byte buffer";
      return ImageState::damaged;
    }
    if (i == 0)
      continue;
    const ImageRecord p = imageRecord(marker, ub4(i - 1));
    const ub1 *previous = srcOff + p.name;
    const int order = zep::lookupCompare(previous, name);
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
    const ImageRecord r = imageRecord(marker, ub4(i));
    if (r.name != expected)
    {
      *why = "record " + num(i) + ": name offset " + num(r.name) +
             (i == 0 ? " is not the end of the record table, " + num(expected)
                     : " does not follow the name of record " + num(i - 1) + ", which ends at " +
                           num(expected));
      return ImageState::damaged;
    }
    expected += std::strlen(reinterpret_cast<const char *>(srcOff + r.name)) + 1;
  }
  expected = (expected + 7) & ~7ull; // the end of the names, aligned
  for (unsigned long long i = 0; i < n; ++i)
  {
    const ImageRecord r = imageRecord(marker, ub4(i));
    if (r.offset % 8 != 0)
    {
      *why = "record " + num(i) + ": contents offset " + num(r.offset) +
             " is not a multiple of 8";
      return ImageState::damaged;
    }
    if (r.offset != expected)
    {
      *why = "record " + num(i) + ": contents offset " + num(r.offset) + " is not " +
             num(expected) + ", where " +
             (i == 0 ? "the names end" : "the contents of record " + num(i - 1) + " end") +
             " (rounded up to 8)";
      return ImageState::damaged;
    }
    expected += (static_cast<unsigned long long>(r.size) + 7) & ~7ull;
  }

  // The look-up answers names it cannot tell apart with either record, so
  // such records are sound only as one file stored twice: the same bytes.
  for (unsigned long long i = 1; i < n; ++i)
  {
    const ImageRecord p = imageRecord(marker, ub4(i - 1));
    const ImageRecord r = imageRecord(marker, ub4(i));
    if (zep::lookupCompare(srcOff + p.name, srcOff + r.name) == 0 &&
        !sameBytes(srcOff, p, r))
    {
      *why = "records " + num(i - 1) + " and " + num(i) + " have names the look-up " +
             "cannot tell apart, " + shown(srcOff + p.name) + " and " +
             shown(srcOff + r.name) + ", but different contents";
      return ImageState::damaged;
    }
  }
  return ImageState::sound;
}

bool lookupAnswers(const ub1 *marker, ub4 index, const ub1 *found, ub4 size)
{
  const ub1 *srcOff = marker + headerBytes;
  const ImageRecord r = imageRecord(marker, index);
  if (found == srcOff + r.offset)
    return size == r.size;
  // Another record: right only when it is a copy of this one. An empty
  // file shares its offset with the file after it, so every record at that
  // offset is looked at.
  if (size != r.size)
    return false;
  const ub4 n = zep::imageWord(marker + 24);
  for (ub4 i = 0; i < n; ++i)
  {
    const ImageRecord other = imageRecord(marker, i);
    if (found == srcOff + other.offset &&
        zep::lookupCompare(srcOff + other.name, srcOff + r.name) == 0 &&
        sameBytes(srcOff, other, r))
      return true;
  }
  return false;
}

} // namespace zep
