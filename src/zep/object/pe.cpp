// Reading a PE32+ library file as bytes (object_file.h): its headers and
// section table, the image by the buffer's COFF symbol or in the readable
// sections, and what the Windows loader acts on before the library's code
// runs - image base and alignments, the import, export, relocation and TLS
// directories.
#include "bytes.h"

#include "image_layout.h"

#include <algorithm>
#include <vector>

namespace zep::object
{
namespace
{

constexpr ub4 scnExecute = 0x20000000, scnRead = 0x40000000;

struct Section
{
  ub4 virtualSize, virtualAddress, rawSize, rawOffset, flags;
  // The bytes of the section that the file holds.
  u64 fileBytes() const
  {
    return virtualSize && virtualSize < rawSize ? virtualSize : rawSize;
  }
};

struct Pe
{
  Bytes f;
  u64 coff = 0, opt = 0;
  unsigned optSize = 0;
  ub4 symbols = 0, symbolCount = 0;
  u64 imageBase = 0;
  ub4 sectionAlign = 0, fileAlign = 0, imageSize = 0, headersSize = 0, entry = 0;
  ub4 directories = 0;
  std::vector<Section> sections;
};

sword readPe(const Bytes &f, Pe *pe, std::string *why)
{
  pe->f = f;
  if (!f.has(0, 64))
    return damaged(why, "it has " + num(f.n) + " bytes, fewer than a DOS header");
  const u64 nt = f.u32(0x3c);
  if (!f.has(nt, 24) || std::memcmp(f.p + nt, "PE\0\0", 4) != 0)
    return notLoaded(why, "not a PE file");
  pe->coff = nt + 4;
  const unsigned count = f.u16(pe->coff + 2);
  pe->symbols = f.u32(pe->coff + 8);
  pe->symbolCount = f.u32(pe->coff + 12);
  pe->optSize = f.u16(pe->coff + 16);
  pe->opt = pe->coff + 20;
  if (!f.has(pe->opt, 2) || f.u16(pe->opt) != 0x20b)
    return notLoaded(why, "not a 64-bit PE file");
  if (pe->optSize < 112 || !f.has(pe->opt, pe->optSize))
    return damaged(why, "its optional header reaches past the end of the file");
  pe->entry = f.u32(pe->opt + 16);
  pe->imageBase = f.u64at(pe->opt + 24);
  pe->sectionAlign = f.u32(pe->opt + 32);
  pe->fileAlign = f.u32(pe->opt + 36);
  pe->imageSize = f.u32(pe->opt + 56);
  pe->headersSize = f.u32(pe->opt + 60);
  pe->directories = f.u32(pe->opt + 108);
  if (pe->directories > (pe->optSize - 112) / 8)
    return damaged(why, "its optional header is too small for its " +
                            num(pe->directories) + " data directories");
  const u64 table = pe->opt + pe->optSize;
  if (count == 0 || !f.has(table, u64(count) * 40))
    return damaged(why, "its section table reaches past the end of the file");
  for (unsigned i = 0; i < count; ++i)
  {
    const u64 at = table + 40 * u64(i);
    Section s{f.u32(at + 8), f.u32(at + 12), f.u32(at + 16), f.u32(at + 20), f.u32(at + 36)};
    if (s.rawSize && !f.has(s.rawOffset, s.rawSize))
      return damaged(why, "section " + num(i) + " (" + range(s.rawOffset, s.rawSize) +
                              ") reaches past the end of the " + num(f.n) + "-byte file");
    pe->sections.push_back(s);
  }
  return 0;
}

// The file offset of the loaded bytes [rva, rva + len), when the headers or
// one section's file bytes hold all of them.
bool peOffset(const Pe &pe, u64 rva, u64 len, u64 *off, const Section **in = nullptr)
{
  for (const Section &s : pe.sections)
    if (rva >= s.virtualAddress && rva - s.virtualAddress <= s.fileBytes() &&
        len <= s.fileBytes() - (rva - s.virtualAddress))
    {
      *off = s.rawOffset + (rva - s.virtualAddress);
      if (in)
        *in = &s;
      return true;
    }
  if (rva < pe.headersSize && len <= pe.headersSize - rva && pe.f.has(rva, len))
  {
    *off = rva;
    return true;
  }
  return false;
}

bool peExecutable(const Pe &pe, u64 rva)
{
  for (const Section &s : pe.sections)
    if ((s.flags & scnExecute) && rva >= s.virtualAddress &&
        rva - s.virtualAddress < std::max(s.virtualSize, s.rawSize))
      return true;
  return false;
}

// The buffer by its name in the COFF symbol table that unstripped files keep.
bool findPeSymbol(const Pe &pe, const std::string &name, u64 *rva)
{
  const Bytes &f = pe.f;
  const u64 table = pe.symbols, bytes = u64(pe.symbolCount) * 18;
  if (table == 0 || !f.has(table, bytes) || !f.has(table + bytes, 4))
    return false;
  const u64 strings = table + bytes;
  const u64 stringBytes = f.u32(strings);
  for (u64 i = 0; i < pe.symbolCount; i += 1 + f.u8(table + 18 * i + 17))
  {
    const u64 at = table + 18 * i;
    bool match = false;
    if (f.u32(at) != 0)
      match = name.size() <= 8 && std::memcmp(f.p + at, name.c_str(), name.size()) == 0 &&
              (name.size() == 8 || f.p[at + name.size()] == 0);
    else
    {
      const u64 nameAt = f.u32(at + 4);
      match = nameAt < stringBytes && f.has(strings + nameAt, name.size() + 1) &&
              std::memcmp(f.p + strings + nameAt, name.c_str(), name.size() + 1) == 0;
    }
    const unsigned section = f.u16(at + 12);
    if (match && section >= 1 && section <= pe.sections.size())
    {
      *rva = u64(pe.sections[section - 1].virtualAddress) + f.u32(at + 8);
      return true;
    }
  }
  return false;
}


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

  const Pe &pe_;
  const Bytes &f_;
  std::string *why_;
};

bool powerOfTwo(u64 v) { return v && !(v & (v - 1)); }

// The data directory `index` in the file: false when absent; off is 0 when it
// is present but not inside the file's loaded bytes.
bool PeCheck::directory(unsigned index, u64 *off, u64 *size)
{
  if (index >= pe_.directories)
    return false;
  const u64 rva = f_.u32(pe_.opt + 112 + 8 * index);
  *size = f_.u32(pe_.opt + 116 + 8 * index);
  if (rva == 0 && *size == 0)
    return false;
  if (!peOffset(pe_, rva, *size, off))
    *off = 0;
  return true;
}

// A name string at rva, whole inside one section's file bytes.
bool PeCheck::name(u64 rva) const
{
  u64 off = 0;
  const Section *in = nullptr;
  return peOffset(pe_, rva, 1, &off, &in) &&
         stringWithin(f_, off, in ? in->rawOffset + in->fileBytes() : pe_.headersSize);
}

sword PeCheck::checkHeaders()
{
  const ub4 page = 4096;
  if (pe_.imageBase == 0 || pe_.imageBase % 0x10000 != 0 ||
      addOverflows(pe_.imageBase, pe_.imageSize) ||
      pe_.imageBase + pe_.imageSize > 0x7fffffffffffull)
    return fail("its image base " + num(pe_.imageBase) + " is not sound");
  // Below a page, sections are aligned in memory as in the file.
  const ub4 fa = pe_.fileAlign, sa = pe_.sectionAlign;
  if (!powerOfTwo(fa) || !powerOfTwo(sa) || fa > sa || fa > 0x10000 ||
      (sa >= page ? fa < 512 : fa != sa))
    return fail("its section alignment " + num(sa) + " and file alignment " + num(fa) +
                " are not sound");
  if (pe_.headersSize == 0 || pe_.headersSize > f_.n || pe_.headersSize > pe_.imageSize ||
      pe_.opt + pe_.optSize + 40 * u64(pe_.sections.size()) > pe_.headersSize)
    return fail("its headers do not fit their size " + num(pe_.headersSize));
  u64 next = 0;
  for (size_t i = 0; i < pe_.sections.size(); ++i)
  {
    const Section &s = pe_.sections[i];
    const u64 span = std::max(s.virtualSize, s.rawSize);
    if (s.virtualAddress % pe_.sectionAlign != 0 || s.virtualAddress < next ||
        u64(s.virtualAddress) + span > pe_.imageSize)
      return fail("section " + num(i) + " (address " + num(s.virtualAddress) +
                  ") is out of order or outside the image");
    next = u64(s.virtualAddress) + span;
  }
  if (pe_.entry != 0 && !peExecutable(pe_, pe_.entry))
    return fail("its entry point " + num(pe_.entry) + " is not inside an executable section");
  return 0;
}

sword PeCheck::checkImports()
{
  u64 off = 0, size = 0;
  if (!directory(1, &off, &size))
    return 0;
  if (off == 0)
    return fail("its import directory is not inside the file");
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
    if (!peOffset(pe_, lookup ? lookup : iat, 8, &thunks))
      return fail("an import's lookup table is not inside the file");
    u64 iatOff = 0;
    for (u64 t = thunks, slot = iat;; t += 8, slot += 8)
    {
      if (!f_.has(t, 8) || !peOffset(pe_, slot, 8, &iatOff))
        return fail("an import's lookup table runs past the file");
      const u64 entry = f_.u64at(t);
      if (entry == 0)
        break;
      if (!(entry >> 63) && !name(entry + 2))
        return fail("an imported function's name is not inside the file");
    }
  }
}

sword PeCheck::checkExports()
{
  u64 off = 0, size = 0;
  if (!directory(0, &off, &size))
    return 0;
  if (off == 0 || size < 40)
    return fail("its export directory is not inside the file");
  const u64 functions = f_.u32(off + 20), names = f_.u32(off + 24);
  u64 fnOff = 0, nameOff = 0, ordOff = 0;
  if (!name(f_.u32(off + 12)) || !peOffset(pe_, f_.u32(off + 28), 4 * functions, &fnOff) ||
      !peOffset(pe_, f_.u32(off + 32), 4 * names, &nameOff) ||
      !peOffset(pe_, f_.u32(off + 36), 2 * names, &ordOff))
    return fail("its export tables are not inside the file");
  for (u64 i = 0; i < names; ++i)
    if (!name(f_.u32(nameOff + 4 * i)) || f_.u16(ordOff + 2 * i) >= functions)
      return fail("export " + num(i) + " has no name or function inside the file");
  const u64 dirRva = f_.u32(pe_.opt + 112);
  for (u64 i = 0; i < functions; ++i)
  {
    const u64 rva = f_.u32(fnOff + 4 * i);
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
  if (!directory(5, &off, &size))
    return 0;
  if (off == 0)
    return fail("its relocation directory is not inside the file");
  for (u64 at = off; at < off + size;)
  {
    if (off + size - at < 8)
      return fail("its relocation directory ends inside a block");
    const u64 page = f_.u32(at), block = f_.u32(at + 4);
    if (block < 8 || block % 2 != 0 || block > off + size - at)
      return fail("a relocation block's size " + num(block) + " is not sound");
    for (u64 e = at + 8; e + 2 <= at + block; e += 2)
    {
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
  if (!directory(9, &off, &size))
    return 0;
  if (off == 0 || size < 40)
    return fail("its thread-local storage directory is not inside the file");
  const u64 base = pe_.imageBase, end = base + pe_.imageSize;
  auto inImage = [&](u64 va) { return va >= base && va < end; };
  const u64 start = f_.u64at(off), stop = f_.u64at(off + 8), index = f_.u64at(off + 16),
            callbacks = f_.u64at(off + 24);
  if ((start || stop) && (!inImage(start) || stop < start || stop > end))
    return fail("its thread-local data is not inside the image");
  if (index && !inImage(index))
    return fail("its thread-local index is not inside the image");
  if (!callbacks)
    return 0;
  u64 at = 0;
  if (!inImage(callbacks) || !peOffset(pe_, callbacks - base, 8, &at))
    return fail("its thread-local callbacks are not inside the file");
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
  for (unsigned i = 0; i < pe_.directories; ++i)
  {
    const u64 rva = f_.u32(pe_.opt + 112 + 8 * i), size = f_.u32(pe_.opt + 116 + 8 * i);
    // The certificate directory alone gives a file offset, not an address.
    const bool inside = i == 4 ? f_.has(rva, size) : rva + size <= pe_.imageSize;
    if (size && !inside)
      return fail("data directory " + num(i) + " (" + range(rva, size) +
                  ") is not inside the image");
  }
  return 0;
}

} // namespace

sword findPeImage(const Bytes &f, const std::string &prefix, ObjectImage *image,
                  std::string *why)
{
  Pe pe;
  if (sword rc = readPe(f, &pe, why))
    return rc;
  u64 rva = 0, off = 0;
  const Section *in = nullptr;
  if (findPeSymbol(pe, prefix + "FileBuffer", &rva))
  {
    if (!peOffset(pe, rva, TARVEK_SRC_OFF, &off, &in) || !in)
      return damaged(why, prefix + "FileBuffer at address " + num(rva) +
                              " is not inside the file's loaded bytes");
    // PE files record no sizes of their symbols.
    return imageAtBuffer(f, off, in->rawOffset + in->fileBytes() - off, 0, prefix, image,
                         why);
  }
  for (const Section &s : pe.sections)
    if ((s.flags & scnRead) && imageInRange(f, s.rawOffset, s.fileBytes(), image))
      return 0;
  return damaged(why, "no data image in the file's sections");
}

sword checkPeLoadable(const Bytes &f, std::string *why)
{
  Pe pe;
  if (sword rc = readPe(f, &pe, why))
    return rc;
  return PeCheck(pe, why).run();
}

sword peExports(const Bytes &f, std::vector<std::string> *names, std::string *why)
{
  Pe pe;
  if (sword rc = readPe(f, &pe, why))
    return rc;
  // The same tables the loader's check reads, checked the same way first.
  if (sword rc = PeCheck(pe, why).run())
    return rc;
  if (pe.directories == 0 || f.u32(pe.opt + 116) == 0)
    return 0;
  u64 off = 0, nameOff = 0;
  const u64 dirRva = f.u32(pe.opt + 112);
  if (!peOffset(pe, dirRva, 40, &off))
    return 0;
  const u64 count = f.u32(off + 24);
  if (!peOffset(pe, f.u32(off + 32), 4 * count, &nameOff))
    return 0;
  for (u64 i = 0; i < count; ++i)
  {
    u64 at = 0;
    if (peOffset(pe, f.u32(nameOff + 4 * i), 1, &at) && stringWithin(f, at, f.n))
      names->emplace_back(reinterpret_cast<const char *>(f.p + at));
  }
  return 0;
}

} // namespace zep::object
