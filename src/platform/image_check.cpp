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

constexpr size_t headerBytes = 32;   // marker and array header
constexpr unsigned long long recordBytes = 16;

ub4 wordAt(const ub1 *at)
{
  ub4 w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// The comparison of the generated look-up (stricmp): ASCII letters folded to
// lower case, every other byte taken as it is.
int compareNoCase(const ub1 *a, const ub1 *b)
{
  for (;; ++a, ++b)
  {
    const int x = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
    const int y = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
    if (x != y || x == 0)
      return x - y;
  }
}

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

} // namespace

namespace zep
{

ImageRecord imageRecord(const ub1 *marker, ub4 index)
{
  const ub1 *at = marker + headerBytes + recordBytes * index;
  return {wordAt(at), wordAt(at + 4), wordAt(at + 8), wordAt(at + 12)};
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
  const ub4 storeVersion = wordAt(marker + 20);
  const unsigned long long n = wordAt(marker + 24);
  const unsigned long long arrsize = wordAt(marker + 28);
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
  const ub1 *previous = nullptr;
  ub4 previousName = 0;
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
    if (previous)
    {
      const int order = compareNoCase(previous, name);
      if (order > 0)
      {
        *why = "records " + num(i - 1) + " and " + num(i) +
               " are out of the look-up's order: " + shown(previous) + " before " +
               shown(name);
        return ImageState::damaged;
      }
    }
    // Each name follows the one before it in the names area; two records
    // that share one name are a damaged table, while one path stored twice
    // has two names of its own.
    if (previous && r.name <= previousName)
    {
      *why = rec + "name offset " + num(r.name) + " does not follow the name of record " +
             num(i - 1);
      return ImageState::damaged;
    }
    previous = name;
    previousName = r.name;
  }
  return ImageState::sound;
}

} // namespace zep
