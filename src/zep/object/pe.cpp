// Reading a PE32+ library file as bytes (object_file.h): its headers and
// section table, the image by the buffer's COFF symbol or in the readable
// sections, the sections of a loaded module. What the Windows loader acts on
// before the library's code runs is checked in pe_check.cpp.
#include "pe_file.h"

#include "image_layout.h"

#include <algorithm>
#include <vector>

namespace zep::object
{
namespace pe
{

sword readPe(const Bytes &f, Pe *pe, std::string *why)
{
  pe->f = f;
  if (!f.has(0, dosHeaderBytes))
    return damaged(why, "it has " + num(f.n) + " bytes, fewer than a DOS header");
  const u64 nt = f.u32(dosNewHeader);
  if (!f.has(nt, signatureBytes + coffBytes) ||
      std::memcmp(f.p + nt, "PE\0\0", signatureBytes) != 0)
    return notLoaded(why, "not a PE file");
  pe->coff = nt + signatureBytes;
  const unsigned count = f.u16(pe->coff + coffSections);
  pe->symbols = f.u32(pe->coff + coffSymbols);
  pe->symbolCount = f.u32(pe->coff + coffSymbolCount);
  pe->optSize = f.u16(pe->coff + coffOptSize);
  pe->opt = pe->coff + coffBytes;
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
  if (count == 0 || !f.has(table, u64(count) * sectionBytes))
    return damaged(why, "its section table reaches past the end of the file");
  for (unsigned i = 0; i < count; ++i)
  {
    const u64 at = table + sectionBytes * u64(i);
    Section s{f.u32(at + secVirtualSize), f.u32(at + secVirtualAddress),
              f.u32(at + secRawSize), f.u32(at + secRawOffset), f.u32(at + secFlags)};
    if (s.rawSize && !f.has(s.rawOffset, s.rawSize))
      return damaged(why, "section " + num(i) + " (" + range(s.rawOffset, s.rawSize) +
                              ") reaches past the end of the " + num(f.n) + "-byte file");
    pe->sections.push_back(s);
  }
  return 0;
}

bool peOffset(const Pe &pe, u64 rva, u64 len, u64 *off, const Section **in)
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

namespace
{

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

bool holds(const std::vector<std::string> &names, const std::string &name)
{
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the exports hold some prefix's Init and GetNumFiles.
bool exportsOtherPrefix(const std::vector<std::string> &exported)
{
  static constexpr char init[] = "Init";
  constexpr size_t initLength = sizeof init - 1;
  return std::any_of(exported.begin(), exported.end(), [&](const std::string &name) {
    return name.size() > initLength &&
           name.compare(name.size() - initLength, initLength, init) == 0 &&
           holds(exported, name.substr(0, name.size() - initLength) + "GetNumFiles");
  });
}

} // namespace
} // namespace pe

using namespace pe;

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
  bool marked = false;
  bool ownVersion = false;
  for (const Section &s : pe.sections)
    if ((s.flags & scnRead) && imageInRange(f, s.rawOffset, s.fileBytes(), image))
    {
      ownVersion = f.has(image->offset + TARVEK_PATLEN, 4) &&
                   f.u32(image->offset + TARVEK_PATLEN) == vsnnum;
      marked = true;
      break;
    }
  std::vector<std::string> exported;
  std::string unread;
  const bool exportsRead = peExports(f, &exported, &unread) == 0;
  const bool noInit = exportsRead && !holds(exported, prefix + "Init");
  // The image has no prefix of its own: a DLL whose exports name another
  // prefix's Init is that prefix's library, not this one's (one linked
  // without exports is read with any prefix).
  const bool otherPrefix = noInit && exportsOtherPrefix(exported);
  if (ownVersion && !otherPrefix)
    return 0;
  // No image of this runtime's version: a DLL that does not export
  // <prefix>Init either is some other library (ZEP.dll itself holds the
  // marker alone, as its search pattern); one that does is a data library
  // whose image is damaged or from another version.
  if (noInit)
    return notDataLibrary(why, "not a tarvek data library: no " + prefix +
                                   "FileBuffer or " + prefix + "Init in it");
  if (marked)
    return 0;
  return damaged(why, "no data image in the file's sections");
}

bool peSections(const Bytes &headers, std::vector<ObjectSection> *sections)
{
  const Bytes &f = headers;
  if (!isPe(f) || !f.has(0, dosHeaderBytes))
    return false;
  const u64 nt = f.u32(dosNewHeader);
  if (!f.has(nt, signatureBytes + coffBytes) || std::memcmp(f.p + nt, "PE\0\0", 4) != 0)
    return false;
  const u64 coff = nt + signatureBytes;
  const unsigned count = f.u16(coff + coffSections);
  const u64 table = coff + coffBytes + f.u16(coff + coffOptSize);
  if (!f.has(table, u64(count) * sectionBytes))
    return false;
  for (unsigned i = 0; i < count; ++i)
  {
    const u64 at = table + sectionBytes * i;
    const ub4 virtualSize = f.u32(at + secVirtualSize);
    // The whole virtual size is mapped: what the file does not hold is
    // zero-filled.
    sections->push_back({f.u32(at + secVirtualAddress),
                         virtualSize ? virtualSize : f.u32(at + secRawSize),
                         (f.u32(at + secFlags) & scnRead) != 0});
  }
  return true;
}

sword peExports(const Bytes &f, std::vector<std::string> *names, std::string *why)
{
  // The tables the loader's check reads, checked that way first.
  if (sword rc = checkPeLoadable(f, why))
    return rc;
  Pe pe;
  if (sword rc = readPe(f, &pe, why))
    return rc;
  // The export directory: its name pointer table at 32, the count at 24.
  constexpr u64 directoryAt = 112, directoryBytes = 40, nameCountAt = 24, namesAt = 32;
  if (pe.directories <= dirExport)
    return 0;
  u64 off = 0, nameOff = 0;
  if (!peOffset(pe, f.u32(pe.opt + directoryAt + 8 * dirExport), directoryBytes, &off))
    return 0;
  const u64 count = f.u32(off + nameCountAt);
  if (!peOffset(pe, f.u32(off + namesAt), 4 * count, &nameOff))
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
