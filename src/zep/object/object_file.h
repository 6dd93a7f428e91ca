/*
 * object_file.h - reading a library file as bytes, without loading it.
 *
 * A reader that only inspects a packed data library must never run its code,
 * and a library that is to be loaded must not be able to crash the loader.
 * Both start here, from the file's bytes (mapped read-only or read): the
 * image is found through the file's own ELF or PE headers, and the parts the
 * loader acts on are checked before it is asked to. Nothing here trusts a
 * single field of the file; every offset is checked against its size.
 */
#ifndef ZEP_OBJECT_FILE_H
#define ZEP_OBJECT_FILE_H

#include "zep_tool_api.h"

#include <cstddef>
#include <string>
#include <vector>

namespace zep
{

// Where a data library's image lies in its file: the byte offset of the
// buffer (its marker first) and how many bytes of the file belong to it.
struct ObjectImage
{
  size_t offset = 0;
  size_t size = 0;
  // The buffer's size as the file's symbol table records it, for the image
  // check's compiledBytes; 0 when the file does not say (stripped, or PE).
  size_t compiledBytes = 0;
};

// Finds the image of the data library with symbol prefix `prefix` in the
// file's bytes [file, file + fileSize). Returns 0, or one of zep.h's
// ZEP_DATA_* codes (ZEP_DATA_DAMAGED for a file whose headers do not hold
// together, ZEP_DATA_NOT_LOADED for a file that is no library at all) with
// the reason in why.
sword objectFindImage(const ub1 *file, size_t fileSize, const std::string &prefix,
                      ObjectImage *image, std::string *why);

// Checks what the platform's loader will act on before it maps the file:
// headers, segments, dynamic section, relocations, symbol and hash tables
// (ELF); headers, section table and data directories (PE). Returns 0, or
// ZEP_DATA_DAMAGED / ZEP_DATA_NOT_LOADED with the reason in why.
sword objectCheckLoadable(const ub1 *file, size_t fileSize, std::string *why);

// The directories an ELF library or program records for the loader's search
// of the libraries it loads: its DT_RPATH and DT_RUNPATH strings, as they
// are (with $ORIGIN unexpanded). Each has* is false when the entry is absent.
struct ObjectRunPath
{
  bool hasRpath = false;
  bool hasRunpath = false;
  std::string rpath;
  std::string runpath;
};
sword objectRunPath(const ub1 *file, size_t fileSize, ObjectRunPath *paths,
                    std::string *why);

// The names of the functions and objects the library hands out to whoever
// loads it: the defined, default- or protected-visible symbols of its
// dynamic symbol table (ELF, found through its section headers), the names
// of its export table (PE). *known is false when the file does not say
// (an ELF file without section headers); the result is then 0 and empty.
sword objectExports(const ub1 *file, size_t fileSize, std::vector<std::string> *names,
                    bool *known, std::string *why);

// The size an ELF file's symbol tables record for its data object `name`;
// 0 when the file has no symbol tables (stripped) or no such object.
size_t objectSymbolSize(const ub1 *file, size_t fileSize, const std::string &name);

// The class (32- or 64-bit) and processor of an ELF file, from its first
// bytes; false when they are no ELF header.
bool objectElfKind(const ub1 *file, size_t fileSize, unsigned *elfClass,
                   unsigned *machine);

// Whether a PE file holds everything its headers claim: the PE header, the
// section table and every section's raw data. A loader maps a file shorter
// than that beyond its end. Returns 0 (also for a file that is no PE file:
// objectCheckLoadable says what it is), or ZEP_DATA_DAMAGED with the reason.
sword objectCheckExtent(const ub1 *file, size_t fileSize, std::string *why);

// The sections of a PE image as its headers (the first headerBytes bytes of
// a file or of a loaded module) give them: each one's address from the
// image's base and its size in memory. False when the headers are not a PE
// file's or reach past headerBytes.
struct ObjectSection
{
  size_t address = 0;
  size_t size = 0;
  bool readable = false;
};
bool objectPeSections(const ub1 *headers, size_t headerBytes,
                      std::vector<ObjectSection> *sections);

} // namespace zep

#endif
