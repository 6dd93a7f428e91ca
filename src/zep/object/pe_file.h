/*
 * pe_file.h - a PE32+ library file as pe.cpp reads it and pe_check.cpp
 * checks it: the headers and section table decoded once, and the
 * translation of loaded addresses to file offsets. Inside libzep's object
 * reader only.
 */
#ifndef ZEP_OBJECT_PE_FILE_H
#define ZEP_OBJECT_PE_FILE_H

#include "bytes.h"

#include <vector>

namespace zep::object::pe
{

// Section flags.
constexpr ub4 scnExecute = 0x20000000, scnRead = 0x40000000;

// Offsets and sizes of the headers: the DOS header's pointer to the PE
// header; the PE signature, then the COFF header's fields; a section header.
constexpr u64 dosHeaderBytes = 64, dosNewHeader = 0x3c;
constexpr u64 signatureBytes = 4, coffBytes = 20;
constexpr u64 coffSections = 2, coffSymbols = 8, coffSymbolCount = 12, coffOptSize = 16;
constexpr u64 sectionBytes = 40, secVirtualSize = 8, secVirtualAddress = 12,
              secRawSize = 16, secRawOffset = 20, secFlags = 36;

// The data directories the check reads, by index.
constexpr unsigned dirExport = 0, dirImport = 1, dirCertificate = 4, dirRelocation = 5,
                   dirTls = 9;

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

// The headers and section table, each section's raw data inside the file.
sword readPe(const Bytes &f, Pe *pe, std::string *why);
// The file offset of the loaded bytes [rva, rva + len), when the headers or
// one section's file bytes hold all of them.
bool peOffset(const Pe &pe, u64 rva, u64 len, u64 *off, const Section **in = nullptr);
// True when rva lies in an executable section's memory.
bool peExecutable(const Pe &pe, u64 rva);

} // namespace zep::object::pe

#endif
