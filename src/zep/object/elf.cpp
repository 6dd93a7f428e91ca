// Reading an ELF64 library file as bytes (object_file.h): its program
// headers, the image by the buffer's symbol or in the loaded segments, the
// size a symbol table records, the run paths. What the dynamic loader reads
// before the library's code runs is checked in elf_check.cpp.
#include "elf_file.h"

#include "image_layout.h"

namespace zep::object
{
namespace elf
{

sword readElf(const Bytes &f, Elf *elf, std::string *why)
{
  elf->f = f;
  if (!f.has(0, ehdrBytes))
    return damaged(why, "it has " + num(f.n) + " bytes, fewer than an ELF header");
  if (f.u8(ehClass) != class64 || f.u8(ehData) != dataLittle)
    return notLoaded(why, "not a 64-bit little-endian ELF file");
  if (f.u8(ehVersion) != versionCurrent || f.u16(ehType) != typeShared)
    return damaged(why, "its ELF header does not describe a shared library");
  elf->machine = f.u16(ehMachine);
  elf->phoff = f.u64at(ehPhoff);
  elf->shoff = f.u64at(ehShoff);
  elf->phnum = f.u16(ehPhnum);
  elf->shentsize = f.u16(ehShentsize);
  elf->shnum = f.u16(ehShnum);
  if (f.u16(ehPhentsize) != phdrBytes || elf->phnum == 0)
    return damaged(why, "its ELF header gives no program headers of 56 bytes");
  const u64 phBytes = u64(elf->phnum) * phdrBytes;
  if (!f.has(elf->phoff, phBytes))
    return damaged(why, "its program headers (" + range(elf->phoff, phBytes) +
                            ") reach past the end of the " + num(f.n) + "-byte file");
  for (unsigned i = 0; i < elf->phnum; ++i)
  {
    const u64 at = elf->phoff + u64(i) * phdrBytes;
    Segment s{f.u32(at + phType),    f.u32(at + phFlags),    f.u64at(at + phOffset),
              f.u64at(at + phVaddr), f.u64at(at + phFilesz), f.u64at(at + phMemsz),
              f.u64at(at + phAlign)};
    if (s.type == ptLoad && !f.has(s.offset, s.filesz))
      return damaged(why, "segment " + num(i) + " (" + range(s.offset, s.filesz) +
                              ") reaches past the end of the " + num(f.n) + "-byte file");
    elf->ph.push_back(s);
  }
  return 0;
}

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

bool inSegment(const Elf &elf, u64 vaddr, u64 len, ub4 flags)
{
  for (const Segment &s : elf.ph)
    if (s.type == ptLoad && (s.flags & flags) == flags && vaddr >= s.vaddr &&
        vaddr - s.vaddr <= s.memsz && len <= s.memsz - (vaddr - s.vaddr))
      return true;
  return false;
}

namespace
{

bool sectionTableSound(const Elf &elf)
{
  return elf.shoff != 0 && elf.shentsize == shdrBytes &&
         elf.f.has(elf.shoff, u64(elf.shnum) * shdrBytes);
}

// Section i when it is a symbol table of that kind, with its string table.
struct SymbolTable
{
  u64 off = 0, bytes = 0;       // the symbols
  u64 strOff = 0, strBytes = 0; // their names
};
enum class TableAt
{
  other,          // not a table of that kind
  symbolsOutside, // the symbols, or the link to their names, not in the file
  namesOutside,   // the names not in the file
  found
};
TableAt symbolTableAt(const Elf &elf, unsigned i, ub4 kind, SymbolTable *table)
{
  const Bytes &f = elf.f;
  const u64 sh = elf.shoff + u64(i) * shdrBytes;
  if (f.u32(sh + shType) != kind)
    return TableAt::other;
  table->off = f.u64at(sh + shOffset);
  table->bytes = f.u64at(sh + shSize);
  const ub4 link = f.u32(sh + shLink);
  if (!f.has(table->off, table->bytes) || link >= elf.shnum)
    return TableAt::symbolsOutside;
  const u64 strSh = elf.shoff + u64(link) * shdrBytes;
  table->strOff = f.u64at(strSh + shOffset);
  table->strBytes = f.u64at(strSh + shSize);
  return f.has(table->strOff, table->strBytes) ? TableAt::found : TableAt::namesOutside;
}

// A defined symbol `name` of that type (sttObject, the default, or sttFunc)
// from the file's symbol tables (.symtab, where the generated code's local
// buffer is named, then .dynsym). False when there is no such symbol.
bool findElfSymbol(const Elf &elf, const std::string &name, u64 *vaddr, u64 *size,
                   unsigned type = sttObject)
{
  if (!sectionTableSound(elf))
    return false;
  const Bytes &f = elf.f;
  SymbolTable t;
  for (ub4 wanted : {shtSymtab, shtDynsym})
    for (unsigned i = 0; i < elf.shnum; ++i)
    {
      if (symbolTableAt(elf, i, wanted, &t) != TableAt::found)
        continue;
      for (u64 at = t.off; at + symBytes <= t.off + t.bytes; at += symBytes)
      {
        const u64 nameAt = f.u32(at + stName);
        if ((f.u8(at + stInfo) & 0xf) != type || f.u16(at + stShndx) == shnUndef ||
            nameAt >= t.strBytes || t.strBytes - nameAt <= name.size() ||
            std::memcmp(f.p + t.strOff + nameAt, name.c_str(), name.size() + 1) != 0)
          continue;
        *vaddr = f.u64at(at + stValue);
        *size = f.u64at(at + stSize);
        return true;
      }
    }
  return false;
}

} // namespace
} // namespace elf

using namespace elf;

sword findElfImage(const Bytes &f, const std::string &prefix, ObjectImage *image,
                   std::string *why)
{
  Elf elf;
  if (sword rc = readElf(f, &elf, why))
    return rc;
  u64 vaddr = 0, size = 0;
  if (findElfSymbol(elf, prefix + "FileBuffer", &vaddr, &size))
  {
    u64 off = 0;
    if (size < TARVEK_SRC_OFF || !fileOffset(elf, vaddr, size, &off))
      return damaged(why, "the " + num(size) + "-byte " + prefix +
                              "FileBuffer at address " + num(vaddr) +
                              " is not inside the file's loaded bytes");
    return imageAtBuffer(f, off, size, size, prefix, image, why);
  }
  // A data library exports its Init function even when stripped; a library
  // with a readable symbol table and neither symbol is some other library,
  // whatever bytes it holds (the runtime itself holds the marker).
  if (sectionTableSound(elf) &&
      !findElfSymbol(elf, prefix + "Init", &vaddr, &size, sttFunc))
    return notDataLibrary(why, "not a tarvek data library: no " + prefix +
                                   "FileBuffer or " + prefix + "Init in it");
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
  if (sword rc = checkSections(elf, why))
    return rc;
  return checkDynamic(elf, why);
}

size_t elfObjectSize(const Bytes &f, const std::string &name)
{
  Elf elf;
  u64 vaddr = 0, size = 0;
  if (readElf(f, &elf, nullptr) != 0 || !findElfSymbol(elf, name, &vaddr, &size))
    return 0;
  return size_t(size);
}

bool elfKind(const Bytes &f, unsigned *elfClass, unsigned *machine)
{
  if (!isElf(f) || !f.has(0, ehMachine + 2))
    return false;
  *elfClass = f.u8(ehClass);
  *machine = f.u16(ehMachine);
  return true;
}

sword elfRunPath(const Bytes &f, ObjectRunPath *paths, std::string *why)
{
  Elf elf;
  if (sword rc = readElf(f, &elf, why))
    return rc;
  // The whole check first: the strings are read through the dynamic section.
  if (sword rc = checkDynamic(elf, why))
    return rc;
  u64 dynOff = 0, strOff = 0, dynSize = 0, strTab = 0, strSz = 0;
  for (const Segment &s : elf.ph)
    if (s.type == ptDynamic)
    {
      fileOffset(elf, s.vaddr, s.filesz, &dynOff);
      dynSize = s.filesz;
    }
  const u64 dynEnd = dynOff + dynSize;
  for (u64 at = dynOff; at + dynBytes <= dynEnd && f.u64at(at + dTag) != dtNull;
       at += dynBytes)
    if (f.u64at(at + dTag) == dtStrTab)
      strTab = f.u64at(at + dVal);
    else if (f.u64at(at + dTag) == dtStrSz)
      strSz = f.u64at(at + dVal);
  fileOffset(elf, strTab, strSz, &strOff);
  for (u64 at = dynOff; at + dynBytes <= dynEnd && f.u64at(at + dTag) != dtNull;
       at += dynBytes)
  {
    const u64 tag = f.u64at(at + dTag);
    if (tag != dtRpath && tag != dtRunpath)
      continue;
    const char *text = reinterpret_cast<const char *>(f.p + strOff + f.u64at(at + dVal));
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
  if (sword rc = checkSections(elf, why))
    return rc;
  *known = false;
  if (!sectionTableSound(elf))
    return 0;
  SymbolTable t;
  for (unsigned i = 0; i < elf.shnum; ++i)
  {
    switch (symbolTableAt(elf, i, shtDynsym, &t))
    {
    case TableAt::other:
      continue;
    case TableAt::symbolsOutside:
      return damaged(why, "its dynamic symbol table is not inside the file");
    case TableAt::namesOutside:
      return damaged(why, "its dynamic string table is not inside the file");
    case TableAt::found:
      break;
    }
    *known = true;
    for (u64 at = t.off; at + symBytes <= t.off + t.bytes; at += symBytes)
    {
      const u64 nameAt = f.u32(at + stName);
      const unsigned binding = f.u8(at + stInfo) >> 4,
                     visibility = f.u8(at + stOther) & 3;
      // Global or weak, default or protected, and defined here.
      if ((binding != stbGlobal && binding != stbWeak) ||
          (visibility != stvDefault && visibility != stvProtected) ||
          f.u16(at + stShndx) == shnUndef || nameAt >= t.strBytes ||
          !stringWithin(f, t.strOff + nameAt, t.strOff + t.strBytes))
        continue;
      names->emplace_back(reinterpret_cast<const char *>(f.p + t.strOff + nameAt));
    }
  }
  return 0;
}

} // namespace zep::object
