// The loader-safety check of a PE32+ library file (object_file.h): that
// the file holds what its headers claim, and what the Windows loader acts on
// before the library's code runs - image base and alignments, the import,
// export, relocation and TLS directories.
#include "pe_file.h"

#include <algorithm>

namespace zep::object
{
namespace pe
{
namespace
{

// Judges a parsed 64-bit PE file by walking its headers and then its import, export, relocation
// and thread-local tables, stopping at the first problem with the reason in why. checkPeLoadable
// fills a Pe with readPe and hands it to run(), which calls checkHeaders first because the later
// steps rely on the image base and size it accepts. Each table step asks directory() for its file
// offset, follows the addresses inside through peOffset and name(), and returns 0 when the table
// is absent. checkPeExtent stands apart: it decodes the headers itself and compares only sizes
// with the file's length.
class PeCheck
{
public:
  PeCheck(const Pe &pe, std::string *why) : pe_(pe), f_(pe.f), why_(why) {}
  sword run();

private:
  sword fail(const std::string &text) { return damaged(why_, text); }
  bool directory(unsigned index, u64 *off, u64 *size);
  bool name(u64 rva) const;
  sword checkHeaders();
  sword checkImports();
  sword checkExports();
  sword checkRelocations();
  sword checkTls();

  // Both are references, f_ into the Pe itself, so the Pe has to outlive the checker.
  const Pe &pe_;
  const Bytes &f_;
  std::string *why_;
};

// Zero is refused, so an accepted alignment can be a divisor. 4096 & 4095 is 0 and passes; 4608 &
// 4607 is 4096 and fails.
bool powerOfTwo(u64 v) { return v && !(v & (v - 1)); }

// The data directory `index` in the file: false when absent; off is 0 when it
// is present but not inside the file's loaded bytes.
bool PeCheck::directory(unsigned index, u64 *off, u64 *size)
{
  // readPe has checked that this many 8-byte entries fit the optional header, so the bound also
  // keeps the two reads below inside the file.
  if (index >= pe_.directories)
    return false;
  const u64 rva = f_.u32(pe_.opt + 112 + 8 * index);
  *size = f_.u32(pe_.opt + 116 + 8 * index);
  if (rva == 0 && *size == 0)
    return false;
  // peOffset writes nothing on failure, so the zero is set here. Callers must test for it even
  // though the result is true.
  if (!peOffset(pe_, rva, *size, off))
    *off = 0;
  return true;
}

// A name string at rva, whole inside one section's file bytes.
bool PeCheck::name(u64 rva) const
{
  u64 off = 0;
  const Section *in = nullptr;
  // An address found in the headers rather than in a section leaves in null, and the string's
  // limit is then the end of the headers.
  return peOffset(pe_, rva, 1, &off, &in) &&
         stringWithin(f_, off, in ? in->rawOffset + in->fileBytes() : pe_.headersSize);
}

sword PeCheck::checkHeaders()
{
  const ub4 page = 4096;
  // The overflow test comes before the sum is compared, since a wrapped sum would look small.
  if (pe_.imageBase == 0 || pe_.imageBase % 0x10000 != 0 ||
      addOverflows(pe_.imageBase, pe_.imageSize) ||
      pe_.imageBase + pe_.imageSize > 0x7fffffffffffull)
    return fail("its image base " + num(pe_.imageBase) + " is not sound");
  // Below a page, sections are aligned in memory as in the file.
  const ub4 fa = pe_.fileAlign, sa = pe_.sectionAlign;
  // With sections aligned to 4096, file alignments from 512 up to the section alignment pass, but
  // none above 65536. With sections aligned to 1024, only 1024 passes.
  if (!powerOfTwo(fa) || !powerOfTwo(sa) || fa > sa || fa > 0x10000 ||
      (sa >= page ? fa < 512 : fa != sa))
    return fail("its section alignment " + num(sa) + " and file alignment " + num(fa) +
                " are not sound");
  // The section table, at 40 bytes an entry, has to end within the declared header size.
  if (pe_.headersSize == 0 || pe_.headersSize > f_.n || pe_.headersSize > pe_.imageSize ||
      pe_.opt + pe_.optSize + 40 * u64(pe_.sections.size()) > pe_.headersSize)
    return fail("its headers do not fit their size " + num(pe_.headersSize));
  u64 next = 0;
  for (size_t i = 0; i < pe_.sections.size(); ++i)
  {
    const Section &s = pe_.sections[i];
    const u64 span = std::max(s.virtualSize, s.rawSize);
    // next is the end of the previous section, so addresses must ascend without overlap. At
    // alignment 4096, a section at 4096 spanning 5000 bytes sets next to 9096: a following one at
    // 8192 fails, one at 12288 passes.
    if (s.virtualAddress % pe_.sectionAlign != 0 || s.virtualAddress < next ||
        u64(s.virtualAddress) + span > pe_.imageSize)
      return fail("section " + num(i) + " (address " + num(s.virtualAddress) +
                  ") is out of order or outside the image");
    next = u64(s.virtualAddress) + span;
  }
  // Zero means the library has no entry point, which is allowed.
  if (pe_.entry != 0 && !peExecutable(pe_, pe_.entry))
    return fail("its entry point " + num(pe_.entry) +
                " is not inside an executable section");
  return 0;
}

sword PeCheck::checkImports()
{
  u64 off = 0, size = 0;
  if (!directory(dirImport, &off, &size))
    return 0;
  if (off == 0)
    return fail("its import directory is not inside the file");
  // The directory's size is not consulted: the walk ends at an entry whose three fields read here
  // are zero, or fails at the end of the file.
  for (u64 at = off;; at += 20)
  {
    if (!f_.has(at, 20))
      return fail("its import directory has no end entry");
    const ub4 lookup = f_.u32(at), nameRva = f_.u32(at + 12), iat = f_.u32(at + 16);
    if (lookup == 0 && nameRva == 0 && iat == 0)
      return 0;
    if (!name(nameRva))
      return fail("an imported library's name is not inside the file");
    u64 thunks = 0;
    // Without a lookup table, the import address table itself holds the entries in the file.
    if (!peOffset(pe_, lookup ? lookup : iat, 8, &thunks))
      return fail("an import's lookup table is not inside the file");
    u64 iatOff = 0;
    // The two tables advance together because the loader writes each resolved address into the
    // matching slot. The slot is checked for the closing zero entry too.
    for (u64 t = thunks, slot = iat;; t += 8, slot += 8)
    {
      if (!f_.has(t, 8) || !peOffset(pe_, slot, 8, &iatOff))
        return fail("an import's lookup table runs past the file");
      const u64 entry = f_.u64at(t);
      if (entry == 0)
        break;
      // The top bit marks an import by ordinal, which has no name. Otherwise the entry is the
      // address of a two-byte hint with the name behind it: 0x3000 puts the name at 0x3002.
      if (!(entry >> 63) && !name(entry + 2))
        return fail("an imported function's name is not inside the file");
    }
  }
}

sword PeCheck::checkExports()
{
  u64 off = 0, size = 0;
  if (!directory(dirExport, &off, &size))
    return 0;
  if (off == 0 || size < 40)
    return fail("its export directory is not inside the file");
  // The counts are widened to 64 bits so that the products below cannot wrap.
  const u64 functions = f_.u32(off + 20), names = f_.u32(off + 24);
  u64 fnOff = 0, nameOff = 0, ordOff = 0;
  if (!name(f_.u32(off + 12)) ||
      !peOffset(pe_, f_.u32(off + 28), 4 * functions, &fnOff) ||
      !peOffset(pe_, f_.u32(off + 32), 4 * names, &nameOff) ||
      !peOffset(pe_, f_.u32(off + 36), 2 * names, &ordOff))
    return fail("its export tables are not inside the file");
  // The ordinal table holds plain indexes into the function table: with three functions, 2 passes
  // and 3 fails.
  for (u64 i = 0; i < names; ++i)
    if (!name(f_.u32(nameOff + 4 * i)) || f_.u16(ordOff + 2 * i) >= functions)
      return fail("export " + num(i) + " has no name or function inside the file");
  const u64 dirRva = f_.u32(pe_.opt + 112);
  for (u64 i = 0; i < functions; ++i)
  {
    const u64 rva = f_.u32(fnOff + 4 * i);
    // An address within the export directory itself is a forwarder, a string naming another
    // library's function. For a directory at 0x5000 of 0x200 bytes, 0x5100 is one and 0x5200 is
    // not. Address 0 is an unused slot.
    const bool forwarder = rva >= dirRva && rva - dirRva < size;
    if (rva != 0 && (forwarder ? !name(rva) : rva >= pe_.imageSize))
      return fail("exported function " + num(i) + " (address " + num(rva) +
                  ") is not inside the image");
  }
  return 0;
}

sword PeCheck::checkRelocations()
{
  u64 off = 0, size = 0;
  if (!directory(dirRelocation, &off, &size))
    return 0;
  if (off == 0)
    return fail("its relocation directory is not inside the file");
  for (u64 at = off; at < off + size;)
  {
    if (off + size - at < 8)
      return fail("its relocation directory ends inside a block");
    const u64 page = f_.u32(at), block = f_.u32(at + 4);
    // The minimum of 8 makes every round advance, and the upper bound keeps at from passing the
    // directory's end, so the subtraction above cannot wrap.
    if (block < 8 || block % 2 != 0 || block > off + size - at)
      return fail("a relocation block's size " + num(block) + " is not sound");
    for (u64 e = at + 8; e + 2 <= at + block; e += 2)
    {
      // The high four bits are the type, the low twelve the offset in the page. Entry 0xA018 on
      // page 0x2000 is type 10 at 0x2018, eight bytes wide, so the image must reach 0x2020. Type 0
      // is padding.
      const unsigned entry = f_.u16(e), type = entry >> 12;
      const u64 target = page + (entry & 0xfff);
      if (type == 0)
        continue;
      const u64 width = type == 10 ? 8 : type == 3 ? 4 : 0;
      if (!width)
        return fail("a relocation of unknown type " + num(type));
      if (target < pe_.headersSize || target + width > pe_.imageSize)
        return fail("relocation at address " + num(target) + " is not inside a section");
    }
    at += block;
  }
  return 0;
}

sword PeCheck::checkTls()
{
  u64 off = 0, size = 0;
  if (!directory(dirTls, &off, &size))
    return 0;
  if (off == 0 || size < 40)
    return fail("its thread-local storage directory is not inside the file");
  // This directory holds full virtual addresses, so they are compared with the image base added,
  // and the base is subtracted before peOffset.
  const u64 base = pe_.imageBase, end = base + pe_.imageSize;
  auto inImage = [&](u64 va) { return va >= base && va < end; };
  const u64 start = f_.u64at(off), stop = f_.u64at(off + 8), index = f_.u64at(off + 16),
            callbacks = f_.u64at(off + 24);
  // stop is one past the data and may equal the image's end. A zero start with a nonzero stop
  // fails, as the base is never zero here.
  if ((start || stop) && (!inImage(start) || stop < start || stop > end))
    return fail("its thread-local data is not inside the image");
  if (index && !inImage(index))
    return fail("its thread-local index is not inside the image");
  if (!callbacks)
    return 0;
  u64 at = 0;
  if (!inImage(callbacks) || !peOffset(pe_, callbacks - base, 8, &at))
    return fail("its thread-local callbacks are not inside the file");
  // The callback list has no count; a zero entry ends it.
  for (;; at += 8)
  {
    if (!f_.has(at, 8))
      return fail("its thread-local callbacks run past the file");
    const u64 fn = f_.u64at(at);
    if (fn == 0)
      return 0;
    if (!inImage(fn) || !peExecutable(pe_, fn - base))
      return fail("a thread-local callback (address " + num(fn) +
                  ") is not inside an executable section");
  }
}

sword PeCheck::run()
{
  sword rc = 0;
  if ((rc = checkHeaders()) || (rc = checkImports()) || (rc = checkExports()) ||
      (rc = checkRelocations()) || (rc = checkTls()))
    return rc;
  // This also covers directories that no step above parses. Both values are 32 bits wide in the
  // file, so their 64-bit sum cannot wrap.
  for (unsigned i = 0; i < pe_.directories; ++i)
  {
    const u64 rva = f_.u32(pe_.opt + 112 + 8 * i), size = f_.u32(pe_.opt + 116 + 8 * i);
    // The certificate directory alone gives a file offset, not an address.
    const bool inside =
        i == dirCertificate ? f_.has(rva, size) : rva + size <= pe_.imageSize;
    if (size && !inside)
      return fail("data directory " + num(i) + " (" + range(rva, size) +
                  ") is not inside the image");
  }
  return 0;
}

} // namespace
} // namespace pe

using namespace pe;

sword checkPeLoadable(const Bytes &f, std::string *why)
{
  Pe pe;
  if (sword rc = readPe(f, &pe, why))
    return rc;
  return PeCheck(pe, why).run();
}

// readPe is not used because a file that is no PE file must give 0 here, and the optional header's
// kind does not matter.
sword checkPeExtent(const Bytes &f, std::string *why)
{
  if (!f.has(0, dosHeaderBytes))
    return damaged(why, "it has " + num(f.n) + " bytes, fewer than a DOS header");
  if (!isPe(f))
    return 0; // no PE file: objectCheckLoadable or the loader says so
  const u64 nt = f.u32(dosNewHeader);
  if (!f.has(nt, signatureBytes + coffBytes))
    return damaged(why, "its PE header (at byte " + num(nt) +
                            ") reaches past the end of the " + num(f.n) + "-byte file");
  if (std::memcmp(f.p + nt, "PE\0\0", signatureBytes) != 0)
    return 0;
  const u64 coff = nt + signatureBytes;
  const u64 table = coff + coffBytes + f.u16(coff + coffOptSize);
  const u64 tableBytes = u64(f.u16(coff + coffSections)) * sectionBytes;
  if (!f.has(table, tableBytes))
    return damaged(why, "its section table (" + range(table, tableBytes) +
                            ") reaches past the end of the " + num(f.n) + "-byte file");
  for (unsigned i = 0; i < f.u16(coff + coffSections); ++i)
  {
    const u64 at = table + sectionBytes * i;
    const u64 rawSize = f.u32(at + secRawSize), rawOffset = f.u32(at + secRawOffset);
    // A section without raw data occupies nothing in the file, so its offset is ignored. One at
    // 1024 with 512 bytes needs a file of at least 1536.
    if (rawSize != 0 && !f.has(rawOffset, rawSize))
      return damaged(why, "section " + num(i) + " (" + range(rawOffset, rawSize) +
                              ") reaches past the end of the " + num(f.n) + "-byte file");
  }
  return 0;
}

} // namespace zep::object
