/*
 * store.h - the store phase: fill the file buffer of a built library with
 * the collected files.
 *
 * The store finds the buffer by its marker, checks version and file count,
 * and then writes the names, the contents, the record table and last the
 * store version. It writes into a copy of the library beside it and renames
 * the copy over the library only when the copy is complete and on disk, so
 * the library is always either as it was or wholly filled, whatever ends the
 * run. Everything that can be checked is checked on the library before the
 * copy is made (buffer inside the file, names and contents fitting at their
 * present sizes), so a refused store costs no copy. A library that another
 * build put in place while the copy was filled is kept, and the store fails;
 * so does a data file that is no longer the regular file of the size the
 * walk measured. The options of build_options.h stop after the checks
 * (--check) or leave the flush to the system and replace the library by an
 * exchange (--build).
 */
#ifndef TARVEK_IMAGE_STORE_H
#define TARVEK_IMAGE_STORE_H

#include "catalog/catalog.h"
#include "image/build_options.h"

// Stores the Catalog's files into the buffer of the library at libraryPath.
// Returns when the library is filled, or checked with --check; any failure
// ends the run with status 1 and leaves the library as it was.
void tarvekFillLibrary(const char *libraryPath, const Catalog *catalog,
                       const TarvekStoreOptions &options);

#endif
