/*
 * elf_file.h - an ELF64 library file as elf.cpp reads it and elf_check.cpp
 * checks it: the header and program headers decoded once, the layout of the
 * records both read (their sizes and field offsets), and the dynamic
 * section's tags. Inside libzep's object reader only.
 */
#ifndef ZEP_OBJECT_ELF_FILE_H
#define ZEP_OBJECT_ELF_FILE_H

#include "bytes.h"

#include <vector>

namespace zep::object::elf
{

// Segment types and flags.
constexpr unsigned ptLoad = 1, ptDynamic = 2, ptNote = 4, ptPhdr = 6, ptTls = 7,
                   ptGnuProperty = 0x6474e553;
constexpr unsigned pfX = 1, pfW = 2, pfR = 4;

// Record sizes of ELF64.
constexpr size_t ehdrBytes = 64, phdrBytes = 56, shdrBytes = 64, symBytes = 24,
                 dynBytes = 16, relBytes = 16, relaBytes = 24, relrBytes = 8,
                 addrBytes = 8;

// The file header's fields.
constexpr u64 ehClass = 4, ehData = 5, ehVersion = 6, ehType = 16, ehMachine = 18,
              ehPhoff = 32, ehShoff = 40, ehPhentsize = 54, ehPhnum = 56,
              ehShentsize = 58, ehShnum = 60;
constexpr unsigned class64 = 2, dataLittle = 1, versionCurrent = 1, typeShared = 3;

// A program header's fields.
constexpr u64 phType = 0, phFlags = 4, phOffset = 8, phVaddr = 16, phFilesz = 32,
              phMemsz = 40, phAlign = 48;

// A section header's fields, and the section types read.
constexpr u64 shType = 4, shOffset = 24, shSize = 32, shLink = 40;
constexpr ub4 shtSymtab = 2, shtNobits = 8, shtDynsym = 11;

// A symbol's fields; its type is the low four bits of info, its visibility
// the low two of other.
constexpr u64 stName = 0, stInfo = 4, stOther = 5, stShndx = 6, stValue = 8, stSize = 16;
constexpr unsigned sttNotype = 0, sttObject = 1, sttFunc = 2, sttGnuIfunc = 10;
constexpr unsigned shnUndef = 0, shnLoreserve = 0xff00;
constexpr unsigned stbGlobal = 1, stbWeak = 2, stvDefault = 0, stvProtected = 3;

// A relocation's fields: the address written, the type (low word of info)
// and symbol (high word), the addend of the kinds that carry one.
constexpr u64 rOffset = 0, rInfo = 8, rAddend = 16;

// A dynamic entry's fields.
constexpr u64 dTag = 0, dVal = 8;

// Processors, and their relocation kinds whose addend is an address in the
// library itself (plain, or of a function chosen at load time).
constexpr unsigned emX86_64 = 62, emAarch64 = 183;
constexpr ub4 rX86_64Relative = 8, rX86_64Irelative = 37;
constexpr ub4 rAarch64Relative = 1027, rAarch64Irelative = 1032;

// Dynamic section tags the reader and the check read.
enum : u64
{
  dtNull = 0,
  dtNeeded = 1,
  dtPltRelSz = 2,
  dtPltGot = 3,
  dtHash = 4,
  dtStrTab = 5,
  dtSymTab = 6,
  dtRela = 7,
  dtRelaSz = 8,
  dtRelaEnt = 9,
  dtStrSz = 10,
  dtSymEnt = 11,
  dtInit = 12,
  dtFini = 13,
  dtSoname = 14,
  dtRpath = 15,
  dtRel = 17,
  dtRelSz = 18,
  dtRelEnt = 19,
  dtPltRel = 20,
  dtTextRel = 22,
  dtJmpRel = 23,
  dtInitArray = 25,
  dtFiniArray = 26,
  dtInitArraySz = 27,
  dtFiniArraySz = 28,
  dtRunpath = 29,
  dtFlags = 30,
  dtPreinitArray = 32,
  dtPreinitArraySz = 33,
  dtRelrSz = 35,
  dtRelr = 36,
  dtRelrEnt = 37,
  dtRelaCount = 0x6ffffff9,
  dtRelCount = 0x6ffffffa,
  dtGnuHash = 0x6ffffef5,
  dtVerSym = 0x6ffffff0,
  dtVerDef = 0x6ffffffc,
  dtVerDefNum = 0x6ffffffd,
  dtVerNeed = 0x6ffffffe,
  dtVerNeedNum = 0x6fffffff
};
// DT_FLAGS: the library has text relocations.
constexpr u64 dfTextRel = 4;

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
sword readElf(const Bytes &f, Elf *elf, std::string *why);
// The file offset of the loaded bytes [vaddr, vaddr + len), when one loadable
// segment's file bytes hold all of them.
bool fileOffset(const Elf &elf, u64 vaddr, u64 len, u64 *off);
// True when [vaddr, vaddr + len) lies in the memory of one loadable segment
// that has every flag of `flags`.
bool inSegment(const Elf &elf, u64 vaddr, u64 len, ub4 flags);

// The section headers (elf_check.cpp), and the dynamic section with
// everything it points the loader at: 0, or ZEP_DATA_DAMAGED with the reason.
sword checkSections(const Elf &elf, std::string *why);
sword checkDynamic(const Elf &elf, std::string *why);

} // namespace zep::object::elf

#endif
