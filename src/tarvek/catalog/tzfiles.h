/*
 * tzfiles.h - the two time-zone files in use, as the runtime names them.
 *
 * The runtime gives each file's full path under VELMAR_HOME; the Catalog and
 * the generated text want it relative to that home, so the home and one
 * separator are dropped from the front. A path that does not have that form
 * ends the run rather than yield a wrong relative path.
 */
#ifndef TARVEK_CATALOG_TZFILES_H
#define TARVEK_CATALOG_TZFILES_H

#include "catalog/catalog.h"

constexpr size_t TARVEK_TZ_BUFFER = 255;

// Fills the directory part and the file name (255-byte buffers) of the
// time-zone file of that kind (1 small, 2 large), relative to VELMAR_HOME,
// and its size. Ends the process on failure.
void tarvekGetTZFile(ub4 kind, char *directoryPart, char *fileName, ub4 *size);

// Writes on standard error, as a line of our own, why the runtime's look-up
// of the time-zone file of that kind gave rc: VELMAR_HOME unset, the path it
// looked for and the home, a VEL_TZFILE that is no plain name, or a file
// missing from the loaded data library.
void tarvekExplainTZFailure(ub4 kind, ub4 rc);

// Adds the small and then the large time-zone file to the Catalog.
void tarvekAddTZFiles(Catalog *catalog);

#endif
