/*
 * marker_search.h - finding the file buffer inside a built library by its
 * 16-byte marker, without symbols and whatever the file format.
 *
 * The file is read in 2048-byte blocks from its first byte; the first
 * occurrence of the marker wins. Because 0xdd occurs only at the marker's
 * first byte, one re-test of a byte that breaks a partial match finds every
 * occurrence. A header cut by a block boundary is completed by one short read.
 */
#ifndef TARVEK_IMAGE_MARKER_SEARCH_H
#define TARVEK_IMAGE_MARKER_SEARCH_H

#include "zep_tool_api.h"

struct MarkerResult
{
  sb8 recordTable; // file position of SrcOff (marker + 32)
  SlfFile *file;   // open for reading; owned by the caller
  ub4 version;     // VSNNUM, 0 when not found
  ub4 numFiles;    // NUMFILES, 0 when not found
  ub4 arrSize;     // ARRSIZE, 0 when not found
};

// Searches the library file. Ends the process when the file cannot be opened
// for reading; prints "Error: marker not found in ..." and
// returns with version 0 when there is no marker with a whole header.
void tarvekFindMarker(const char *path, MarkerResult *result);

#endif
