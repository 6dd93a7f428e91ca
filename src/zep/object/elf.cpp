// Reading an ELF64 library file as bytes (object_file.h): its program
// headers, the image by the buffer's symbol or in the loaded segments, and
// everything the dynamic loader reads before the library's code runs - the
// dynamic section and the tables it points at, every relocation's target,
// the symbols the loader hands out, the arrays of start functions.
#include "bytes.h"

#include "image_layout.h"

#include <algorithm>
#include <vector>

namespace zep::object
{
namespace
{

constexpr unsigned ptLoad = 1, ptDynamic = 2, ptPhdr = 6, ptTls = 7;
constexpr unsigned pfX = 1, pfW = 2, pfR = 4;
constexpr size_t ehdrBytes = 64, phdrBytes = 56, shdrBytes = 64, symBytes = 24;

struct Segment
{
  ub4 type, flags;
  u64 offset, vaddr, filesz, memsz, align;
};

struct Elf
{
  Bytes f;
  unsigned machine = 0;
  u64 phoff = 0, shoff = 0;
  unsigned phnum = 0, shnum = 0, shentsize = 0;
  std::vector<Segment> ph;
};

// The header and program headers, each segment's file bytes inside the file.
sword readElf(const Bytes &f, Elf *elf, std::string *why)
{
  elf->f = f;
  if (!f.has(0, ehdrBytes))
    return damaged(why, "it has " + num(f.n) + " bytes, fewer than an ELF header");
  if (f.u8(4) != 2 || f.u8(5) != 1)
    return notLoaded(why, "not a 64-bit little-endian ELF file");
  if (f.u8(6) != 1 || f.u16(16) != 3)
    return damaged(why, "its ELF header does not describe a shared library");
  elf->machine = f.u16(18);
  elf->phoff = f.u64at(32);
  elf->shoff = f.u64at(40);
  elf->phnum = f.u16(56);
  elf->shentsize = f.u16(58);
  elf->shnum = f.u16(60);
  if (f.u16(54) != phdrBytes || elf->phnum == 0)
    return damaged(why, "its ELF header gives no program headers of 56 bytes");
  const u64 phBytes = u64(elf->phnum) * phdrBytes;
  if (!f.has(elf->phoff, phBytes))
    return damaged(why, "its program headers (" + range(elf->phoff, phBytes) +
                            ") reach past the end of the " + num(f.n) + "-byte file");
  for (unsigned i = 0; i < elf->phnum; ++i)
  {
    const u64 at = elf->phoff + u64(i) * phdrBytes;
    Segment s{f.u32(at), f.u32(at + 4), f.u64at(at + 8), f.u64at(at + 16),
              f.u64at(at + 32), f.u64at(at + 40), f.u64at(at + 48)};
    if (s.type == ptLoad && !f.has(s.offset, s.filesz))
      return damaged(why, "segment " + num(i) + " (" + range(s.offset, s.filesz) +
                              ") reaches past the end of the " + num(f.n) + "-byte file");
    elf->ph.push_back(s);
  }
  return 0;
}

// The file offset of the loaded bytes [vaddr, vaddr + len), when one loadable
// segment's file bytes hold all of them.
bool fileOffset(const Elf &elf, u64 vaddr, u64 len, u64 *off)
{
  for (const Segment &s : elf.ph)
    if (s.type == ptLoad && vaddr >= s.vaddr && vaddr - s.vaddr <= s.filesz &&
        len <= s.filesz - (vaddr - s.vaddr))
    {
      *off = s.offset + (vaddr - s.vaddr);
      return true;
    }
  return false;
}

// True when [vaddr, vaddr + len) lies in the memory of one loadable segment
// that has every flag of `flags`.
bool inSegment(const Elf &elf, u64 vaddr, u64 len, ub4 flags)
{
  for (const Segment &s : elf.ph)
    if (s.type == ptLoad && (s.flags & flags) == flags && vaddr >= s.vaddr &&
        vaddr - s.vaddr <= s.memsz && len <= s.memsz - (vaddr - s.vaddr))
      return true;
  return false;
}

bool sectionTableSound(const Elf &elf)
{
  return elf.shoff != 0 && elf.shentsize == shdrBytes &&
         elf.f.has(elf.shoff, u64(elf.shnum) * shdrBytes);
}

// The buffer by its symbol, from the file's symbol tables (.symtab, where
// the generated code's local buffer is named, then .dynsym). 1 when found,
// 0 when there is no such symbol, a ZEP_DATA_* code when it is damaged.
int findElfSymbol(const Elf &elf, const std::string &name, u64 *vaddr, u64 *size)
{
  if (!sectionTableSound(elf))
    return 0;
  const Bytes &f = elf.f;
  for (ub4 wanted : {2u, 11u}) // SHT_SYMTAB, SHT_DYNSYM
    for (unsigned i = 0; i < elf.shnum; ++i)
    {
      const u64 sh = elf.shoff + u64(i) * shdrBytes;
      if (f.u32(sh + 4) != wanted)
        continue;
      const u64 off = f.u64at(sh + 24), bytes = f.u64at(sh + 32);
      const ub4 link = f.u32(sh + 40);
      if (!f.has(off, bytes) || link >= elf.shnum)
        continue;
      const u64 strSh = elf.shoff + u64(link) * shdrBytes;
      const u64 strOff = f.u64at(strSh + 24), strBytes = f.u64at(strSh + 32);
      if (!f.has(strOff, strBytes))
        continue;
      for (u64 at = off; at + symBytes <= off + bytes; at += symBytes)
      {
        const u64 nameAt = f.u32(at);
        if ((f.u8(at + 4) & 0xf) != 1 || f.u16(at + 6) == 0 || nameAt >= strBytes ||
            strBytes - nameAt <= name.size() ||
            std::memcmp(f.p + strOff + nameAt, name.c_str(), name.size() + 1) != 0)
          continue;
        *vaddr = f.u64at(at + 8);
        *size = f.u64at(at + 16);
        return 1;
      }
    }
  return 0;
}


// Dynamic section tags the check reads.
enum : u64
{
  dtNull = 0, dtNeeded = 1, dtPltRelSz = 2, dtHash = 4, dtStrTab = 5, dtSymTab = 6,
  dtRela = 7, dtRelaSz = 8, dtRelaEnt = 9, dtStrSz = 10, dtSymEnt = 11, dtInit = 12,
  dtFini = 13, dtSoname = 14, dtRpath = 15, dtRel = 17, dtRelSz = 18, dtRelEnt = 19,
  dtPltRel = 20, dtTextRel = 22, dtJmpRel = 23, dtInitArray = 25, dtFiniArray = 26,
  dtInitArraySz = 27, dtFiniArraySz = 28, dtRunpath = 29, dtFlags = 30,
  dtPltGot = 3, dtPreinitArray = 32, dtPreinitArraySz = 33, dtRelrSz = 35, dtRelr = 36, dtRelrEnt = 37,
  dtRelaCount = 0x6ffffff9, dtRelCount = 0x6ffffffa, dtGnuHash = 0x6ffffef5, dtVerSym = 0x6ffffff0, dtVerDef = 0x6ffffffc,
  dtVerDefNum = 0x6ffffffd, dtVerNeed = 0x6ffffffe, dtVerNeedNum = 0x6fffffff
};

struct Dynamic
{
  std::vector<std::pair<u64, u64>> entries;
  // The loader keeps the last entry of a tag.
  u64 value(u64 tag, bool *present = nullptr) const
  {
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
      if (e->first == tag)
      {
        if (present)
          *present = true;
        return e->second;
      }
    if (present)
      *present = false;
    return 0;
  }
};

// Checks the dynamic section and everything it points the loader at.
class ElfCheck
{
public:
  ElfCheck(const Elf &elf, std::string *why) : elf_(elf), f_(elf.f), why_(why) {}
  sword run();

private:
  sword fail(const std::string &text) { return damaged(why_, text); }
  bool table(u64 tag, u64 len, u64 *off, const char *what, sword *rc);
  sword checkSegments();
  sword checkHash(u64 *symbols);
  sword checkGnuHash(u64 *symbols);
  sword checkSymbols(u64 count);
  sword checkRelocations(u64 *symbols);
  sword checkRelocationTable(u64 off, u64 bytes, u64 entry, bool addends, u64 *symbols);
  sword checkRelr();
  sword checkVersions(u64 symbols);
  sword checkInit();

  const Elf &elf_;
  const Bytes &f_;
  std::string *why_;
  Dynamic dyn_;
  u64 strOff_ = 0, strSz_ = 0, symOff_ = 0, symRoom_ = 0;
  bool textRel_ = false;
  std::vector<u64> relocated_; // every address a relocation writes
};

// The file offset of the `len` loaded bytes that a dynamic entry's address
// points at; false with rc set when they are not in the file.
bool ElfCheck::table(u64 tag, u64 len, u64 *off, const char *what, sword *rc)
{
  bool present = false;
  const u64 addr = dyn_.value(tag, &present);
  if (present && fileOffset(elf_, addr, len, off))
    return true;
  *rc = fail(std::string("the dynamic section's ") + what + " (" + num(len) +
             " bytes at address " + num(addr) + ") is not inside the file's loaded bytes");
  return false;
}

sword ElfCheck::checkSegments()
{
  for (size_t i = 0; i < elf_.ph.size(); ++i)
  {
    const Segment &s = elf_.ph[i];
    if (s.type == ptLoad)
    {
      if (s.filesz > s.memsz || addOverflows(s.vaddr, s.memsz))
        return fail("segment " + num(i) + " holds more file bytes than memory");
      if (s.align > 1 && ((s.align & (s.align - 1)) != 0 ||
                          s.offset % s.align != s.vaddr % s.align))
        return fail("segment " + num(i) + " is not aligned as its header says");
      continue;
    }
    // What the loader reads through a loaded address must be loaded.
    if ((s.type == ptDynamic || s.type == ptPhdr || s.type == 4 /* note */ ||
         s.type == 0x6474e553 /* property */ || s.type == ptTls) &&
        s.filesz != 0 && !inSegment(elf_, s.vaddr, s.filesz, pfR))
      return fail("program header " + num(i) + " (address " + num(s.vaddr) +
                  ") is not inside a loaded segment");
    u64 off = 0;
    if (s.type == ptPhdr &&
        (!fileOffset(elf_, s.vaddr, u64(elf_.phnum) * phdrBytes, &off) || off != elf_.phoff))
      return fail("its program header table is not loaded where its header says");
  }
  return 0;
}

sword ElfCheck::checkHash(u64 *symbols)
{
  bool present = false;
  dyn_.value(dtHash, &present);
  if (!present)
    return 0;
  u64 off = 0;
  sword rc = 0;
  if (!table(dtHash, 8, &off, "hash table", &rc))
    return rc;
  const u64 nbucket = f_.u32(off), nchain = f_.u32(off + 4);
  if (!table(dtHash, 8 + 4 * (nbucket + nchain), &off, "hash table", &rc))
    return rc;
  if (nbucket == 0 || nchain > symRoom_)
    return fail("the hash table's " + num(nchain) + " symbols do not fit the symbol table");
  for (u64 i = 0; i < nbucket + nchain; ++i)
    if (f_.u32(off + 8 + 4 * i) >= nchain)
      return fail("the hash table names symbol " + num(f_.u32(off + 8 + 4 * i)) +
                  " of " + num(nchain));
  *symbols = std::max(*symbols, nchain);
  return 0;
}

sword ElfCheck::checkGnuHash(u64 *symbols)
{
  bool present = false;
  dyn_.value(dtGnuHash, &present);
  if (!present)
    return 0;
  u64 off = 0;
  sword rc = 0;
  if (!table(dtGnuHash, 16, &off, "GNU hash table", &rc))
    return rc;
  const u64 nbucket = f_.u32(off), first = f_.u32(off + 4), bloom = f_.u32(off + 8);
  if (nbucket == 0 || bloom == 0 || (bloom & (bloom - 1)) != 0 || first > symRoom_)
    return fail("the GNU hash table's header is not sound");
  const u64 head = 16 + 8 * bloom + 4 * nbucket;
  if (!table(dtGnuHash, head, &off, "GNU hash table", &rc))
    return rc;
  const u64 chains = off + head;
  u64 last = 0;
  for (u64 b = 0; b < nbucket; ++b)
  {
    u64 index = f_.u32(off + 16 + 8 * bloom + 4 * b);
    if (index == 0)
      continue;
    // Symbols are sorted by bucket: each chain starts after the one before,
    // so the walks below read every chain word once at most.
    if (index < std::max(first, last))
      return fail("a GNU hash bucket names symbol " + num(index) +
                  ", inside another bucket's chain or below the first " + num(first));
    // Walk the chain to its end marker, inside the file and the symbol table.
    for (;; ++index)
    {
      const u64 at = chains + 4 * (index - first);
      if (index >= symRoom_ || !f_.has(at, 4))
        return fail("a GNU hash chain runs past the symbol table");
      if (f_.u32(at) & 1)
        break;
    }
    last = std::max(last, index + 1);
  }
  *symbols = std::max(*symbols, std::max(last, first));
  return 0;
}

sword ElfCheck::checkSymbols(u64 count)
{
  for (u64 i = 1; i < count; ++i)
  {
    const u64 at = symOff_ + i * symBytes;
    if (f_.u32(at) >= strSz_)
      return fail("symbol " + num(i) + "'s name lies outside the string table");
    const unsigned type = f_.u8(at + 4) & 0xf;
    const unsigned section = f_.u16(at + 6);
    const u64 value = f_.u64at(at + 8);
    // An undefined symbol that is not default-visible resolves to the
    // library's own base address.
    if (section == 0 && (f_.u8(at + 5) & 3) != 0)
      return fail("undefined symbol " + num(i) + " is not visible by default");
    if (section == 0 || section >= 0xff00) // undefined, absolute, common
      continue;
    if (type == 0 && !inSegment(elf_, value, 0, 0))
      return fail("symbol " + num(i) + " (address " + num(value) +
                  ") is not inside a loaded segment");
    // The address the loader hands out for a function or an object.
    if ((type == 2 || type == 10) && !inSegment(elf_, value, 1, pfX))
      return fail("function symbol " + num(i) + " (address " + num(value) +
                  ") is not inside an executable segment");
    if (type == 1 && !inSegment(elf_, value, f_.u64at(at + 16), pfR))
      return fail("object symbol " + num(i) + " (address " + num(value) +
                  ") is not inside a loaded segment");
  }
  return 0;
}

// Relocation kinds whose addend is an address in the library itself.
bool relativeKind(unsigned machine, ub4 type, bool *code)
{
  *code = (machine == 62 && type == 37) || (machine == 183 && type == 1032);
  return *code || (machine == 62 && type == 8) || (machine == 183 && type == 1027);
}

sword ElfCheck::checkRelocationTable(u64 off, u64 bytes, u64 entry, bool addends,
                                     u64 *symbols)
{
  const ub4 target = textRel_ ? 0u : ub4(pfW);
  for (u64 at = off; at + entry <= off + bytes; at += entry)
  {
    const u64 where = f_.u64at(at), info = f_.u64at(at + 8);
    const ub4 type = ub4(info), symbol = ub4(info >> 32);
    if (type == 0)
      continue;
    relocated_.push_back(where);
    if (!inSegment(elf_, where, 8, target))
      return fail("relocation at address " + num(where) +
                  " is not inside a writable segment");
    if (symbol >= symRoom_)
      return fail("relocation at address " + num(where) + " names symbol " + num(symbol) +
                  ", past the symbol table");
    *symbols = std::max(*symbols, u64(symbol) + 1);
    bool code = false;
    if (addends && relativeKind(elf_.machine, type, &code))
    {
      const u64 addend = f_.u64at(at + 16);
      if (!inSegment(elf_, addend, 0, code ? pfX : 0))
        return fail("relocation at address " + num(where) + " points at address " +
                    num(addend) + ", outside the library");
    }
  }
  return 0;
}

sword ElfCheck::checkRelocations(u64 *symbols)
{
  struct Table
  {
    u64 at, size, ent;
    bool addends;
    const char *what;
  };
  const bool pltRela = dyn_.value(dtPltRel) != dtRel;
  const Table tables[] = {
      {dtRela, dtRelaSz, dtRelaEnt, true, "relocation table"},
      {dtRel, dtRelSz, dtRelEnt, false, "relocation table"},
      {dtJmpRel, dtPltRelSz, 0, pltRela, "PLT relocation table"},
  };
  for (const Table &t : tables)
  {
    bool present = false;
    dyn_.value(t.at, &present);
    if (!present)
      continue;
    const u64 entry = t.addends ? 24 : 16;
    bool sized = false;
    const u64 ent = t.ent ? dyn_.value(t.ent, &sized) : entry;
    if (sized && ent != entry)
      return fail("the dynamic section gives relocations of " + num(ent) + " bytes");
    const u64 bytes = dyn_.value(t.size);
    u64 off = 0;
    sword rc = 0;
    if (bytes % entry != 0)
      return fail(std::string("the ") + t.what + "'s size " + num(bytes) +
                  " is no whole number of entries");
    if (!table(t.at, bytes, &off, t.what, &rc))
      return rc;
    if ((rc = checkRelocationTable(off, bytes, entry, t.addends, symbols)))
      return rc;
    // The loader applies the first `count` relocations as relative ones,
    // and stops on an assertion when one is not.
    const u64 countTag = t.at == dtRela ? u64(dtRelaCount) : t.at == dtRel ? u64(dtRelCount) : 0;
    bool counted = false;
    const u64 count = countTag ? dyn_.value(countTag, &counted) : 0;
    if (counted && count > bytes / entry)
      return fail("the dynamic section counts " + num(count) + " relative relocations of " +
                  num(bytes / entry));
    for (u64 i = 0; counted && i < count; ++i)
    {
      bool code = false;
      const ub4 type = ub4(f_.u64at(off + i * entry + 8));
      if (!relativeKind(elf_.machine, type, &code) || code)
        return fail("relocation " + num(i) + " is counted as relative but is of type " +
                    num(type));
    }
  }
  return checkRelr();
}

sword ElfCheck::checkRelr()
{
  bool present = false;
  dyn_.value(dtRelr, &present);
  if (!present)
    return 0;
  bool sized = false;
  const u64 ent = dyn_.value(dtRelrEnt, &sized);
  const u64 bytes = dyn_.value(dtRelrSz);
  if ((sized && ent != 8) || bytes % 8 != 0)
    return fail("the relative relocation table's entries are not of 8 bytes");
  u64 off = 0;
  sword rc = 0;
  if (!table(dtRelr, bytes, &off, "relative relocation table", &rc))
    return rc;
  u64 where = 0;
  for (u64 at = off; at < off + bytes; at += 8)
  {
    u64 word = f_.u64at(at);
    if ((word & 1) == 0)
    {
      if (!inSegment(elf_, word, 8, pfW))
        return fail("relocation at address " + num(word) +
                    " is not inside a writable segment");
      relocated_.push_back(word);
      where = word + 8;
      continue;
    }
    for (u64 bit = 0; (word >>= 1) != 0; ++bit)
    {
      if (!(word & 1))
        continue;
      if (!inSegment(elf_, where + 8 * bit, 8, pfW))
        return fail("relocation at address " + num(where + 8 * bit) +
                    " is not inside a writable segment");
      relocated_.push_back(where + 8 * bit);
    }
    where += 63 * 8;
  }
  return 0;
}

sword ElfCheck::checkVersions(u64 symbols)
{
  bool present = false;
  u64 off = 0;
  sword rc = 0;
  dyn_.value(dtVerSym, &present);
  if (present && !table(dtVerSym, 2 * symbols, &off, "symbol version table", &rc))
    return rc;
  // Version definitions and needs: chains of records that link by offsets.
  struct Chain
  {
    u64 tag, countTag, bytes, auxBytes;
    u64 auxCountAt, auxAt, nextAt, auxNameAt, auxNextAt, nameAt;
    const char *what;
  };
  const Chain chains[] = {
      {dtVerDef, dtVerDefNum, 20, 8, 6, 12, 16, 0, 4, ~0ull, "version definitions"},
      {dtVerNeed, dtVerNeedNum, 16, 16, 2, 8, 12, 8, 12, 4, "version needs"},
  };
  for (const Chain &c : chains)
  {
    dyn_.value(c.tag, &present);
    if (!present)
      continue;
    const u64 count = dyn_.value(c.countTag);
    if (!table(c.tag, c.bytes, &off, c.what, &rc))
      return rc;
    for (u64 i = 0; i < count; ++i)
    {
      if (!f_.has(off, c.bytes) || (c.nameAt != ~0ull && f_.u32(off + c.nameAt) >= strSz_))
        return fail(std::string("the ") + c.what + " reach past the file");
      u64 aux = off + f_.u32(off + c.auxAt);
      for (u64 a = 0, n = f_.u16(off + c.auxCountAt); a < n; ++a)
      {
        if (!f_.has(aux, c.auxBytes) || f_.u32(aux + c.auxNameAt) >= strSz_)
          return fail(std::string("the ") + c.what + " reach past the file");
        const u64 step = f_.u32(aux + c.auxNextAt);
        if (step == 0 && a + 1 < n)
          return fail(std::string("the ") + c.what + " end before their count");
        aux += step;
      }
      const u64 next = f_.u32(off + c.nextAt);
      if (next == 0 && i + 1 < count)
        return fail(std::string("the ") + c.what + " end before their count");
      off += next;
    }
  }
  return 0;
}

sword ElfCheck::checkInit()
{
  for (u64 tag : {dtInit, dtFini})
  {
    bool present = false;
    const u64 addr = dyn_.value(tag, &present);
    if (present && !inSegment(elf_, addr, 1, pfX))
      return fail("the dynamic section's start or end function (address " + num(addr) +
                  ") is not inside an executable segment");
  }
  const std::pair<u64, u64> arrays[] = {
      {dtInitArray, dtInitArraySz}, {dtFiniArray, dtFiniArraySz},
      {dtPreinitArray, dtPreinitArraySz}};
  for (const auto &[at, size] : arrays)
  {
    bool present = false;
    const u64 addr = dyn_.value(at, &present);
    const u64 bytes = dyn_.value(size);
    if (!present)
      continue;
    if (bytes % 8 != 0 || !inSegment(elf_, addr, bytes, pfR))
      return fail("the dynamic section's array of start or end functions (address " +
                  num(addr) + ") is not inside a loaded segment");
    // Each entry is called: in a library it holds an address only once a
    // relocation has added the load address.
    for (u64 slot = addr; slot < addr + bytes; slot += 8)
      if (!std::binary_search(relocated_.begin(), relocated_.end(), slot))
        return fail("entry " + num((slot - addr) / 8) + " of an array of start or end "
                    "functions (address " + num(slot) + ") is never relocated");
  }
  return 0;
}

sword ElfCheck::run()
{
  if (sword rc = checkSegments())
    return rc;
  const Segment *dynamic = nullptr;
  for (const Segment &s : elf_.ph)
    if (s.type == ptDynamic)
      dynamic = &s;
  if (!dynamic)
    return fail("it has no dynamic section");
  u64 off = 0;
  if (!fileOffset(elf_, dynamic->vaddr, dynamic->filesz, &off))
    return fail("its dynamic section is not inside the file's loaded bytes");
  bool ended = false;
  for (u64 at = off; at + 16 <= off + dynamic->filesz; at += 16)
  {
    const u64 tag = f_.u64at(at), value = f_.u64at(at + 8);
    if (tag == dtNull)
    {
      ended = true;
      break;
    }
    dyn_.entries.emplace_back(tag, value);
  }
  if (!ended)
    return fail("its dynamic section has no end entry");
  // The loader reads a table's size, entry size or count from its companion
  // entry without looking whether there is one.
  const std::pair<u64, u64> companions[] = {
      {dtRela, dtRelaSz},         {dtRela, dtRelaEnt},          {dtRel, dtRelSz},
      {dtRel, dtRelEnt},          {dtRelr, dtRelrSz},           {dtRelr, dtRelrEnt},
      {dtJmpRel, dtPltRelSz},     {dtJmpRel, dtPltRel},         {dtJmpRel, dtPltGot},
      {dtInitArray, dtInitArraySz}, {dtFiniArray, dtFiniArraySz},
      {dtPreinitArray, dtPreinitArraySz}, {dtVerDef, dtVerDefNum}, {dtVerNeed, dtVerNeedNum},
      {dtStrTab, dtStrSz},        {dtSymTab, dtStrTab}};
  for (const auto &[tag, companion] : companions)
  {
    bool has = false, hasCompanion = false;
    dyn_.value(tag, &has);
    dyn_.value(companion, &hasCompanion);
    if (has && !hasCompanion)
      return fail("its dynamic section has entry " + num(tag) + " without entry " +
                  num(companion));
  }
  bool pltRel = false;
  const u64 pltKind = dyn_.value(dtPltRel, &pltRel);
  if (pltRel && pltKind != dtRel && pltKind != dtRela)
    return fail("its dynamic section gives PLT relocations of kind " + num(pltKind));
  bool pltGot = false;
  const u64 got = dyn_.value(dtPltGot, &pltGot);
  if (pltGot && !inSegment(elf_, got, 24, pfW))
    return fail("its global offset table is not inside a writable segment");
  // Text relocations write into code that the loader unprotects for them.
  bool textRel = false;
  dyn_.value(dtTextRel, &textRel);
  textRel_ = textRel || (dyn_.value(dtFlags) & 4) != 0;

  sword rc = 0;
  bool present = false;
  strSz_ = dyn_.value(dtStrSz, &present);
  if (!present || strSz_ == 0 || !table(dtStrTab, strSz_, &strOff_, "string table", &rc))
    return rc ? rc : fail("its dynamic section gives no string table");
  if (f_.u8(strOff_ + strSz_ - 1) != 0)
    return fail("its dynamic string table does not end with a NUL");
  for (const auto &[tag, value] : dyn_.entries)
    if ((tag == dtNeeded || tag == dtSoname || tag == dtRpath || tag == dtRunpath) &&
        value >= strSz_)
      return fail("a name in its dynamic section lies outside the string table");
  bool sized = false;
  if (dyn_.value(dtSymEnt, &sized) != symBytes && sized)
    return fail("its dynamic section gives symbols of another size");
  if (!table(dtSymTab, symBytes, &symOff_, "symbol table", &rc))
    return rc;
  // As many symbols as the loaded bytes after the table's start hold; the
  // hash tables and relocations must stay inside that.
  for (const Segment &s : elf_.ph)
    if (s.type == ptLoad && symOff_ >= s.offset && symOff_ - s.offset < s.filesz)
      symRoom_ = std::max(symRoom_, (s.offset + s.filesz - symOff_) / symBytes);
  bool hash = false, gnuHash = false;
  dyn_.value(dtHash, &hash);
  dyn_.value(dtGnuHash, &gnuHash);
  if (!hash && !gnuHash)
    return fail("its dynamic section gives no hash table");
  u64 symbols = 1;
  if ((rc = checkHash(&symbols)) || (rc = checkGnuHash(&symbols)) ||
      (rc = checkRelocations(&symbols)))
    return rc;
  std::sort(relocated_.begin(), relocated_.end());
  if ((rc = checkSymbols(symbols)) ||
      (rc = checkVersions(symbols)) || (rc = checkInit()))
    return rc;
  return 0;
}

// A file cut anywhere after its last segment loses its section headers; the
// loader never reads them, but such a file is no longer the one built, and
// the symbol size of the buffer is read from them.
sword checkElfSections(const Elf &elf, std::string *why)
{
  if (elf.shoff == 0)
    return 0;
  const Bytes &f = elf.f;
  if (elf.shentsize != shdrBytes)
    return damaged(why, "its section headers are not of 64 bytes");
  const u64 shBytes = u64(elf.shnum ? elf.shnum : 1) * shdrBytes;
  if (!f.has(elf.shoff, shBytes))
    return damaged(why, "its section headers (" + range(elf.shoff, shBytes) +
                            ") reach past the end of the " + num(f.n) + "-byte file");
  for (unsigned i = 0; i < elf.shnum; ++i)
  {
    const u64 sh = elf.shoff + u64(i) * shdrBytes;
    const u64 off = f.u64at(sh + 24), size = f.u64at(sh + 32);
    if (f.u32(sh + 4) != 8 /* no bits */ && !f.has(off, size))
      return damaged(why, "section " + num(i) + " (" + range(off, size) +
                              ") reaches past the end of the " + num(f.n) + "-byte file");
  }
  return 0;
}

} // namespace

sword findElfImage(const Bytes &f, const std::string &prefix, ObjectImage *image,
                   std::string *why)
{
  Elf elf;
  if (sword rc = readElf(f, &elf, why))
    return rc;
  u64 vaddr = 0, size = 0;
  if (findElfSymbol(elf, prefix + "FileBuffer", &vaddr, &size) == 1)
  {
    u64 off = 0;
    if (size < TARVEK_SRC_OFF || !fileOffset(elf, vaddr, size, &off))
      return damaged(why, "the " + num(size) + "-byte " + prefix +
                              "FileBuffer at address " + num(vaddr) +
                              " is not inside the file's loaded bytes");
    return imageAtBuffer(f, off, size, size, prefix, image, why);
  }
  // Stripped: the first marker in the loaded bytes.
  for (const Segment &s : elf.ph)
    if (s.type == ptLoad && (s.flags & pfR) && imageInRange(f, s.offset, s.filesz, image))
      return 0;
  return damaged(why, "no data image in the file's loaded segments");
}

sword checkElfLoadable(const Bytes &f, std::string *why)
{
  Elf elf;
  if (sword rc = readElf(f, &elf, why))
    return rc;
  if (sword rc = checkElfSections(elf, why))
    return rc;
  return ElfCheck(elf, why).run();
}

sword elfRunPath(const Bytes &f, ObjectRunPath *paths, std::string *why)
{
  Elf elf;
  if (sword rc = readElf(f, &elf, why))
    return rc;
  // The whole check first: the strings are read through the dynamic section.
  if (sword rc = ElfCheck(elf, why).run())
    return rc;
  u64 dynOff = 0, strOff = 0, dynBytes = 0, strTab = 0, strSz = 0;
  for (const Segment &s : elf.ph)
    if (s.type == ptDynamic)
    {
      fileOffset(elf, s.vaddr, s.filesz, &dynOff);
      dynBytes = s.filesz;
    }
  for (u64 at = dynOff; at + 16 <= dynOff + dynBytes && f.u64at(at) != dtNull; at += 16)
    if (f.u64at(at) == dtStrTab)
      strTab = f.u64at(at + 8);
    else if (f.u64at(at) == dtStrSz)
      strSz = f.u64at(at + 8);
  fileOffset(elf, strTab, strSz, &strOff);
  for (u64 at = dynOff; at + 16 <= dynOff + dynBytes && f.u64at(at) != dtNull; at += 16)
  {
    const u64 tag = f.u64at(at);
    if (tag != dtRpath && tag != dtRunpath)
      continue;
    const char *text = reinterpret_cast<const char *>(f.p + strOff + f.u64at(at + 8));
    (tag == dtRpath ? paths->hasRpath : paths->hasRunpath) = true;
    (tag == dtRpath ? paths->rpath : paths->runpath) = text;
  }
  return 0;
}

sword elfExports(const Bytes &f, std::vector<std::string> *names, bool *known,
                 std::string *why)
{
  Elf elf;
  if (sword rc = readElf(f, &elf, why))
    return rc;
  if (sword rc = checkElfSections(elf, why))
    return rc;
  *known = false;
  if (!sectionTableSound(elf))
    return 0;
  for (unsigned i = 0; i < elf.shnum; ++i)
  {
    const u64 sh = elf.shoff + u64(i) * shdrBytes;
    if (f.u32(sh + 4) != 11) // SHT_DYNSYM
      continue;
    const u64 off = f.u64at(sh + 24), bytes = f.u64at(sh + 32);
    const ub4 link = f.u32(sh + 40);
    if (!f.has(off, bytes) || link >= elf.shnum)
      return damaged(why, "its dynamic symbol table is not inside the file");
    const u64 strSh = elf.shoff + u64(link) * shdrBytes;
    const u64 strOff = f.u64at(strSh + 24), strBytes = f.u64at(strSh + 32);
    if (!f.has(strOff, strBytes))
      return damaged(why, "its dynamic string table is not inside the file");
    *known = true;
    for (u64 at = off; at + symBytes <= off + bytes; at += symBytes)
    {
      const u64 nameAt = f.u32(at);
      const unsigned binding = f.u8(at + 4) >> 4, visibility = f.u8(at + 5) & 3;
      // Global or weak, default or protected, and defined here.
      if ((binding != 1 && binding != 2) || (visibility != 0 && visibility != 3) ||
          f.u16(at + 6) == 0 || !stringWithin(f, strOff + nameAt, strOff + strBytes))
        continue;
      names->emplace_back(reinterpret_cast<const char *>(f.p + strOff + nameAt));
    }
  }
  return 0;
}

} // namespace zep::object
