// The loader-safety check of an ELF64 library file (object_file.h): the
// section headers, then the dynamic section and everything it points the
// loader at - string, symbol, hash and version tables, every relocation's
// target, the symbols the loader hands out, the arrays of start functions -
// all checked in the file's bytes before the loader is asked to map them.
#include "elf_file.h"

#include <algorithm>
#include <vector>

namespace zep::object::elf
{
namespace
{

// The hash tables' headers and words.
constexpr u64 hashHeaderBytes = 8, gnuHashHeaderBytes = 16, hashWordBytes = 4,
              bloomWordBytes = 8;
// A symbol version table holds one two-byte entry per symbol.
constexpr u64 verSymBytes = 2;
// The global offset table's three reserved words the loader writes.
constexpr u64 pltGotBytes = 24;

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
  sword readDynamic();
  sword checkCompanions();
  sword checkPltAndText();
  sword checkStringTable();
  sword findSymbolTable();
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
  *rc =
      fail(std::string("the dynamic section's ") + what + " (" + num(len) +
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
      if (s.align > 1 &&
          ((s.align & (s.align - 1)) != 0 || s.offset % s.align != s.vaddr % s.align))
        return fail("segment " + num(i) + " is not aligned as its header says");
      continue;
    }
    // What the loader reads through a loaded address must be loaded.
    if ((s.type == ptDynamic || s.type == ptPhdr || s.type == ptNote ||
         s.type == ptGnuProperty || s.type == ptTls) &&
        s.filesz != 0 && !inSegment(elf_, s.vaddr, s.filesz, pfR))
      return fail("program header " + num(i) + " (address " + num(s.vaddr) +
                  ") is not inside a loaded segment");
    u64 off = 0;
    if (s.type == ptPhdr &&
        (!fileOffset(elf_, s.vaddr, u64(elf_.phnum) * phdrBytes, &off) ||
         off != elf_.phoff))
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
  if (!table(dtHash, hashHeaderBytes, &off, "hash table", &rc))
    return rc;
  const u64 nbucket = f_.u32(off), nchain = f_.u32(off + hashWordBytes);
  if (!table(dtHash, hashHeaderBytes + hashWordBytes * (nbucket + nchain), &off,
             "hash table", &rc))
    return rc;
  if (nbucket == 0 || nchain > symRoom_)
    return fail("the hash table's " + num(nchain) +
                " symbols do not fit the symbol table");
  for (u64 i = 0; i < nbucket + nchain; ++i)
    if (f_.u32(off + hashHeaderBytes + hashWordBytes * i) >= nchain)
      return fail("the hash table names symbol " +
                  num(f_.u32(off + hashHeaderBytes + hashWordBytes * i)) + " of " +
                  num(nchain));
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
  if (!table(dtGnuHash, gnuHashHeaderBytes, &off, "GNU hash table", &rc))
    return rc;
  // Header: bucket count, first hashed symbol, Bloom filter words, shift.
  const u64 nbucket = f_.u32(off), first = f_.u32(off + 4), bloom = f_.u32(off + 8);
  if (nbucket == 0 || bloom == 0 || (bloom & (bloom - 1)) != 0 || first > symRoom_)
    return fail("the GNU hash table's header is not sound");
  const u64 head = gnuHashHeaderBytes + bloomWordBytes * bloom + hashWordBytes * nbucket;
  if (!table(dtGnuHash, head, &off, "GNU hash table", &rc))
    return rc;
  const u64 chains = off + head;
  u64 last = 0;
  for (u64 b = 0; b < nbucket; ++b)
  {
    u64 index =
        f_.u32(off + gnuHashHeaderBytes + bloomWordBytes * bloom + hashWordBytes * b);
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
      const u64 at = chains + hashWordBytes * (index - first);
      if (index >= symRoom_ || !f_.has(at, hashWordBytes))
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
    if (f_.u32(at + stName) >= strSz_)
      return fail("symbol " + num(i) + "'s name lies outside the string table");
    const unsigned type = f_.u8(at + stInfo) & 0xf;
    const unsigned section = f_.u16(at + stShndx);
    const u64 value = f_.u64at(at + stValue);
    // An undefined symbol that is not default-visible resolves to the
    // library's own base address.
    if (section == shnUndef && (f_.u8(at + stOther) & 3) != 0)
      return fail("undefined symbol " + num(i) + " is not visible by default");
    if (section == shnUndef || section >= shnLoreserve) // undefined, absolute, common
      continue;
    if (type == sttNotype && !inSegment(elf_, value, 0, 0))
      return fail("symbol " + num(i) + " (address " + num(value) +
                  ") is not inside a loaded segment");
    // The address the loader hands out for a function or an object.
    if ((type == sttFunc || type == sttGnuIfunc) && !inSegment(elf_, value, 1, pfX))
      return fail("function symbol " + num(i) + " (address " + num(value) +
                  ") is not inside an executable segment");
    if (type == sttObject && !inSegment(elf_, value, f_.u64at(at + stSize), pfR))
      return fail("object symbol " + num(i) + " (address " + num(value) +
                  ") is not inside a loaded segment");
  }
  return 0;
}

// Relocation kinds whose addend is an address in the library itself.
bool relativeKind(unsigned machine, ub4 type, bool *code)
{
  *code = (machine == emX86_64 && type == rX86_64Irelative) ||
          (machine == emAarch64 && type == rAarch64Irelative);
  return *code || (machine == emX86_64 && type == rX86_64Relative) ||
         (machine == emAarch64 && type == rAarch64Relative);
}

sword ElfCheck::checkRelocationTable(u64 off, u64 bytes, u64 entry, bool addends,
                                     u64 *symbols)
{
  const ub4 target = textRel_ ? 0u : ub4(pfW);
  for (u64 at = off; at + entry <= off + bytes; at += entry)
  {
    const u64 where = f_.u64at(at + rOffset), info = f_.u64at(at + rInfo);
    const ub4 type = ub4(info), symbol = ub4(info >> 32);
    if (type == 0)
      continue;
    relocated_.push_back(where);
    if (!inSegment(elf_, where, addrBytes, target))
      return fail("relocation at address " + num(where) +
                  " is not inside a writable segment");
    if (symbol >= symRoom_)
      return fail("relocation at address " + num(where) + " names symbol " + num(symbol) +
                  ", past the symbol table");
    *symbols = std::max(*symbols, u64(symbol) + 1);
    bool code = false;
    if (addends && relativeKind(elf_.machine, type, &code))
    {
      const u64 addend = f_.u64at(at + rAddend);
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
    const u64 entry = t.addends ? relaBytes : relBytes;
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
    const u64 countTag = t.at == dtRela  ? u64(dtRelaCount)
                         : t.at == dtRel ? u64(dtRelCount)
                                         : 0;
    bool counted = false;
    const u64 count = countTag ? dyn_.value(countTag, &counted) : 0;
    if (counted && count > bytes / entry)
      return fail("the dynamic section counts " + num(count) +
                  " relative relocations of " + num(bytes / entry));
    for (u64 i = 0; counted && i < count; ++i)
    {
      bool code = false;
      const ub4 type = ub4(f_.u64at(off + i * entry + rInfo));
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
  if ((sized && ent != relrBytes) || bytes % relrBytes != 0)
    return fail("the relative relocation table's entries are not of 8 bytes");
  u64 off = 0;
  sword rc = 0;
  if (!table(dtRelr, bytes, &off, "relative relocation table", &rc))
    return rc;
  u64 where = 0;
  for (u64 at = off; at < off + bytes; at += relrBytes)
  {
    u64 word = f_.u64at(at);
    if ((word & 1) == 0)
    {
      if (!inSegment(elf_, word, addrBytes, pfW))
        return fail("relocation at address " + num(word) +
                    " is not inside a writable segment");
      relocated_.push_back(word);
      where = word + addrBytes;
      continue;
    }
    for (u64 bit = 0; (word >>= 1) != 0; ++bit)
    {
      if (!(word & 1))
        continue;
      if (!inSegment(elf_, where + addrBytes * bit, addrBytes, pfW))
        return fail("relocation at address " + num(where + addrBytes * bit) +
                    " is not inside a writable segment");
      relocated_.push_back(where + addrBytes * bit);
    }
    // A bitmap word covers the 63 words after the last address.
    where += 63 * addrBytes;
  }
  return 0;
}

sword ElfCheck::checkVersions(u64 symbols)
{
  bool present = false;
  u64 off = 0;
  sword rc = 0;
  dyn_.value(dtVerSym, &present);
  if (present &&
      !table(dtVerSym, verSymBytes * symbols, &off, "symbol version table", &rc))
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
      if (!f_.has(off, c.bytes) ||
          (c.nameAt != ~0ull && f_.u32(off + c.nameAt) >= strSz_))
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
  const std::pair<u64, u64> arrays[] = {{dtInitArray, dtInitArraySz},
                                        {dtFiniArray, dtFiniArraySz},
                                        {dtPreinitArray, dtPreinitArraySz}};
  for (const auto &[at, size] : arrays)
  {
    bool present = false;
    const u64 addr = dyn_.value(at, &present);
    const u64 bytes = dyn_.value(size);
    if (!present)
      continue;
    if (bytes % addrBytes != 0 || !inSegment(elf_, addr, bytes, pfR))
      return fail("the dynamic section's array of start or end functions (address " +
                  num(addr) + ") is not inside a loaded segment");
    // Each entry is called: in a library it holds an address only once a
    // relocation has added the load address.
    for (u64 slot = addr; slot < addr + bytes; slot += addrBytes)
      if (!std::binary_search(relocated_.begin(), relocated_.end(), slot))
        return fail("entry " + num((slot - addr) / addrBytes) +
                    " of an array of start or end "
                    "functions (address " +
                    num(slot) + ") is never relocated");
  }
  return 0;
}

// The dynamic section's entries up to its end entry.
sword ElfCheck::readDynamic()
{
  const Segment *dynamic = nullptr;
  for (const Segment &s : elf_.ph)
    if (s.type == ptDynamic)
      dynamic = &s;
  if (!dynamic)
    return fail("it has no dynamic section");
  u64 off = 0;
  if (!fileOffset(elf_, dynamic->vaddr, dynamic->filesz, &off))
    return fail("its dynamic section is not inside the file's loaded bytes");
  for (u64 at = off; at + dynBytes <= off + dynamic->filesz; at += dynBytes)
  {
    const u64 tag = f_.u64at(at + dTag), value = f_.u64at(at + dVal);
    if (tag == dtNull)
      return 0;
    dyn_.entries.emplace_back(tag, value);
  }
  return fail("its dynamic section has no end entry");
}

// The loader reads a table's size, entry size or count from its companion
// entry without looking whether there is one.
sword ElfCheck::checkCompanions()
{
  const std::pair<u64, u64> companions[] = {{dtRela, dtRelaSz},
                                            {dtRela, dtRelaEnt},
                                            {dtRel, dtRelSz},
                                            {dtRel, dtRelEnt},
                                            {dtRelr, dtRelrSz},
                                            {dtRelr, dtRelrEnt},
                                            {dtJmpRel, dtPltRelSz},
                                            {dtJmpRel, dtPltRel},
                                            {dtJmpRel, dtPltGot},
                                            {dtInitArray, dtInitArraySz},
                                            {dtFiniArray, dtFiniArraySz},
                                            {dtPreinitArray, dtPreinitArraySz},
                                            {dtVerDef, dtVerDefNum},
                                            {dtVerNeed, dtVerNeedNum},
                                            {dtStrTab, dtStrSz},
                                            {dtSymTab, dtStrTab}};
  for (const auto &[tag, companion] : companions)
  {
    bool has = false, hasCompanion = false;
    dyn_.value(tag, &has);
    dyn_.value(companion, &hasCompanion);
    if (has && !hasCompanion)
      return fail("its dynamic section has entry " + num(tag) + " without entry " +
                  num(companion));
  }
  return 0;
}

// The PLT relocations' kind, the global offset table, and whether
// relocations write into code (which the loader unprotects for them).
sword ElfCheck::checkPltAndText()
{
  bool pltRel = false;
  const u64 pltKind = dyn_.value(dtPltRel, &pltRel);
  if (pltRel && pltKind != dtRel && pltKind != dtRela)
    return fail("its dynamic section gives PLT relocations of kind " + num(pltKind));
  bool pltGot = false;
  const u64 got = dyn_.value(dtPltGot, &pltGot);
  if (pltGot && !inSegment(elf_, got, pltGotBytes, pfW))
    return fail("its global offset table is not inside a writable segment");
  bool textRel = false;
  dyn_.value(dtTextRel, &textRel);
  textRel_ = textRel || (dyn_.value(dtFlags) & dfTextRel) != 0;
  return 0;
}

// The dynamic string table, and the names the dynamic section points into it.
sword ElfCheck::checkStringTable()
{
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
  return 0;
}

// The dynamic symbol table, and as many symbols as the loaded bytes after
// its start hold: the hash tables and relocations must stay inside that.
sword ElfCheck::findSymbolTable()
{
  sword rc = 0;
  bool sized = false;
  if (dyn_.value(dtSymEnt, &sized) != symBytes && sized)
    return fail("its dynamic section gives symbols of another size");
  if (!table(dtSymTab, symBytes, &symOff_, "symbol table", &rc))
    return rc;
  for (const Segment &s : elf_.ph)
    if (s.type == ptLoad && symOff_ >= s.offset && symOff_ - s.offset < s.filesz)
      symRoom_ = std::max(symRoom_, (s.offset + s.filesz - symOff_) / symBytes);
  bool hash = false, gnuHash = false;
  dyn_.value(dtHash, &hash);
  dyn_.value(dtGnuHash, &gnuHash);
  if (!hash && !gnuHash)
    return fail("its dynamic section gives no hash table");
  return 0;
}

sword ElfCheck::run()
{
  sword rc = 0;
  if ((rc = checkSegments()) || (rc = readDynamic()) || (rc = checkCompanions()) ||
      (rc = checkPltAndText()) || (rc = checkStringTable()) || (rc = findSymbolTable()))
    return rc;
  // The symbols the hash tables and relocations name, then those symbols.
  u64 symbols = 1;
  if ((rc = checkHash(&symbols)) || (rc = checkGnuHash(&symbols)) ||
      (rc = checkRelocations(&symbols)))
    return rc;
  std::sort(relocated_.begin(), relocated_.end());
  if ((rc = checkSymbols(symbols)) || (rc = checkVersions(symbols)) || (rc = checkInit()))
    return rc;
  return 0;
}

} // namespace

// A file cut anywhere after its last segment loses its section headers; the
// loader never reads them, but such a file is no longer the one built, and
// the symbol size of the buffer is read from them.
sword checkSections(const Elf &elf, std::string *why)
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
    const u64 off = f.u64at(sh + shOffset), size = f.u64at(sh + shSize);
    if (f.u32(sh + shType) != shtNobits && !f.has(off, size))
      return damaged(why, "section " + num(i) + " (" + range(off, size) +
                              ") reaches past the end of the " + num(f.n) + "-byte file");
  }
  return 0;
}

sword checkDynamic(const Elf &elf, std::string *why) { return ElfCheck(elf, why).run(); }

} // namespace zep::object::elf
