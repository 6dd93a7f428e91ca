/*
 * bytes.h - what the readers of ELF and PE library files share inside
 * libzep: the file's bytes with bounds-checked little-endian reads, the
 * results with their reasons, and the entry points of the two readers that
 * object_file.cpp dispatches to by the file's first bytes.
 */
#ifndef ZEP_OBJECT_BYTES_H
#define ZEP_OBJECT_BYTES_H

#include "internal.h"
#include "object_file.h"

#include <cstring>
#include <string>
#include <vector>

namespace zep::object
{

using u64 = unsigned long long;

// A file's bytes; reads are only made through ranges that has() accepted.
struct Bytes
{
  const ub1 *p;
  size_t n;
  bool has(u64 off, u64 len) const { return off <= n && len <= n - off; }
  unsigned u8(u64 off) const { return p[off]; }
  unsigned u16(u64 off) const { return unsigned(p[off]) | unsigned(p[off + 1]) << 8; }
  ub4 u32(u64 off) const { return ub4(u16(off)) | ub4(u16(off + 2)) << 16; }
  u64 u64at(u64 off) const { return u64(u32(off)) | u64(u32(off + 4)) << 32; }
};

inline std::string range(u64 off, u64 len)
{
  return "bytes " + num(off) + " to " + num(off + len);
}

inline bool addOverflows(u64 a, u64 b) { return a + b < a; }

inline sword damaged(std::string *why, const std::string &text)
{
  if (why)
    *why = text;
  return ZEP_DATA_DAMAGED;
}

inline sword notDataLibrary(std::string *why, const std::string &text)
{
  if (why)
    *why = text;
  return ZEP_DATA_NOT_DATA_LIBRARY;
}

inline sword notLoaded(std::string *why, const std::string &text)
{
  if (why)
    *why = text;
  return ZEP_DATA_NOT_LOADED;
}

inline bool isElf(const Bytes &f)
{
  return f.has(0, 4) && std::memcmp(f.p, "\177ELF", 4) == 0;
}

inline bool isPe(const Bytes &f) { return f.has(0, 2) && f.p[0] == 'M' && f.p[1] == 'Z'; }

// A string of the file at offset off that ends before `limit` (an offset).
inline bool stringWithin(const Bytes &f, u64 off, u64 limit)
{
  if (limit > f.n)
    limit = f.n;
  if (off >= limit)
    return false;
  return std::memchr(f.p + off, 0, size_t(limit - off)) != nullptr;
}

// The image of the buffer that the symbol <prefix>FileBuffer puts at file
// offset off, with `size` bytes of the file from there on (compiledBytes:
// the symbol's recorded size, 0 when the format records none). The buffer
// must open with the image marker.
sword imageAtBuffer(const Bytes &f, u64 off, u64 size, u64 compiledBytes,
                    const std::string &prefix, ObjectImage *image, std::string *why);
// The first image marker in the readable bytes [off, off + len) of the file,
// as the loaded library's memory is searched when there are no symbols;
// false when there is none.
bool imageInRange(const Bytes &f, u64 off, u64 len, ObjectImage *image);

// ELF64 (elf.cpp) and PE32+ (pe.cpp).
sword findElfImage(const Bytes &f, const std::string &prefix, ObjectImage *image,
                   std::string *why);
sword checkElfLoadable(const Bytes &f, std::string *why);
sword elfRunPath(const Bytes &f, ObjectRunPath *paths, std::string *why);
size_t elfObjectSize(const Bytes &f, const std::string &name);
bool elfKind(const Bytes &f, unsigned *elfClass, unsigned *machine);
sword findPeImage(const Bytes &f, const std::string &prefix, ObjectImage *image,
                  std::string *why);
sword checkPeLoadable(const Bytes &f, std::string *why);
sword checkPeExtent(const Bytes &f, std::string *why);
bool peSections(const Bytes &headers, std::vector<ObjectSection> *sections);
sword elfExports(const Bytes &f, std::vector<std::string> *names, bool *known,
                 std::string *why);
sword peExports(const Bytes &f, std::vector<std::string> *names, std::string *why);

} // namespace zep::object

#endif
