/*
 * image_format.h - the tool's own limits on the file buffer that both build
 * phases share.
 *
 * The buffer's layout, its size rule and the order of its records are the
 * runtime's (src/common/image_layout.h), which this header brings in; what
 * stays here is what only the tool checks before it writes a buffer: the
 * positions a library file allows and the size a data library links with.
 */
#ifndef TARVEK_IMAGE_IMAGE_FORMAT_H
#define TARVEK_IMAGE_IMAGE_FORMAT_H

#include "image_layout.h"
#include "zep_tool_api.h"

// Positions inside the library file are signed 32-bit: the whole buffer must
// lie below this.
constexpr long long TARVEK_FILE_LIMIT = 0x80000000LL;

// The largest buffer, in bytes, that a data library links with. The
// library's code reaches the data after the buffer, or the buffer itself,
// with 32-bit PC-relative offsets in the default code model, so the buffer
// and the rest of the library must span less than 2 GiB; what the rest
// takes depends on the linker's layout and page alignment. With the
// generated source alone, bfd failed with 8 KiB to spare and linked with
// 10 KiB, lld failed with 4 KiB to spare; gold and mold were alike. 64 KiB
// below 2 GiB leaves a margin for every compiler, option and linker. A
// larger code model would not gain more than that margin: the buffer must
// lie within the first 2 GiB of the library file all the same.
constexpr unsigned long long TARVEK_LINK_LIMIT = 0x80000000ull - 0x10000;

// The buffer bytes (totalBytes) that n files with these names and sizes
// need, counted in 64 bits so that no sum wraps.
unsigned long long tarvekBufferBytes(ub4 n, const char *const *names, const ub4 *sizes);

// Ends the run with an "Error: " line naming the limit when a buffer of
// totalBytes could not be linked into a data library.
void tarvekCheckLinkLimit(unsigned long long totalBytes);

#endif
