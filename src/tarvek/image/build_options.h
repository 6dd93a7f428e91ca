/*
 * build_options.h - the options that build scripts give -c and -s after the
 * usual words: how much room to spare in the buffer (-c), a check that
 * writes nothing, and the build's way of replacing the library (-s).
 *
 * They come after every usual word, so they change nothing in how the usual
 * words are read, and words that are not options stay ignored.
 *
 *   -c PATHS EXT PREFIX --reserve=ROOM
 *        ROOM is "P%", "N", "NK", "NM" or a sum of those ("5%+64K"): the
 *        buffer gets that much room beyond what the files need now, so that
 *        they may grow by that much and still be stored without a new
 *        compile. "0" gives the text that -c prints without the option.
 *   -c PATHS EXT PREFIX --source=FILE --unfilled=LIBRARY --depfile=FILE
 *      --stamp=FILE [--depfile-target=NAME] [--make-rules]
 *      [--depfile-syntax=make|ninja]
 *        the create phase as a build step (see build_step.h): the text goes
 *        to the source FILE, and only when the unfilled LIBRARY compiled
 *        from it cannot take the files as they are now; the depfile names
 *        every packed file and every directory the walk reads, as the
 *        prerequisites of NAME (default: the stamp); --make-rules adds an
 *        empty rule for each, for make; the stamp is written last. The
 *        depfile is written for its reader (default make); a file whose
 *        name that reader cannot carry fails the step with a message
 *        naming it, status 1, and nothing is written. A dir list that
 *        gives no data file (time-zone files aside) fails the step unless
 *        --allow-empty is given.
 *   -s LIBRARY PATHS EXT --check
 *        runs every test the store makes before its first write (version,
 *        file count, room for the names and contents) and stops there:
 *        status 0 when the files fit the built library, else the store's
 *        message and status 1. Nothing is written.
 *   -s LIBRARY PATHS EXT --build
 *        the store as a build step: the flush to disk is left to the system,
 *        as compilers and linkers leave it, and the library is replaced in
 *        the cheapest way that is still atomic. A directory of the path
 *        list that cannot be read fails the store (status 1) before it
 *        writes anything.
 *   -s LIBRARY PATHS EXT --output=FILE
 *        LIBRARY is only read: the filled library is FILE, made beside FILE
 *        and put in its place whole, as -s puts LIBRARY in its own. A
 *        directory of the path list that cannot be read fails the store
 *        (status 1) before it writes anything, as with --build.
 *   -s LIBRARY PATHS EXT --stamp=FILE
 *        FILE, the create step's stamp, is removed when the store fails, so
 *        that the build's next run starts again from the create step.
 *   -s LIBRARY PATHS EXT --separator=C
 *        the image names its files with C, "/" or a backslash, in place of this
 *        system's separator: the separator of the system the library is
 *        built for, when that is not this one (a Windows data library
 *        filled on Linux). A file name that holds C as an ordinary
 *        character is refused, since the target would read it as two names.
 */
#ifndef TARVEK_IMAGE_BUILD_OPTIONS_H
#define TARVEK_IMAGE_BUILD_OPTIONS_H

#include "zep_tool_api.h"

struct TarvekRoom
{
  ub4 percent = 0; // of the bytes the files need now
  unsigned long long bytes = 0;
};

// Reads ROOM; false when it is not one of the forms above.
bool tarvekParseRoom(const char *text, TarvekRoom *room);

// The bytes to add to a buffer of totalBytes: a multiple of 8, and never so
// many that the buffer passes the largest one a data library links with.
ub4 tarvekSpareBytes(const TarvekRoom &room, ub4 totalBytes);

struct TarvekStoreOptions
{
  bool checkOnly = false;
  bool buildMode = false;
  char separator = ZEP_SEPARATOR; // the one the image's names use
  const char *output = nullptr;   // the file filled, when not the library
  const char *stamp = nullptr;    // removed when the store fails
};

// The depfile's reader: make (GNU make, CMake's Makefile generators) or
// Ninja. They escape alike but carry different names.
enum class TarvekDepfileSyntax
{
  make,
  ninja
};

// The create phase as a build step; source null when -c prints its text.
struct TarvekBuildStep
{
  const char *source = nullptr;
  const char *unfilled = nullptr;
  const char *depfile = nullptr;
  const char *stamp = nullptr;
  const char *depfileTarget = nullptr;
  bool makeRules = false;
  TarvekDepfileSyntax syntax = TarvekDepfileSyntax::make;
  bool allowEmpty = false; // a pack of no data file is what the build wants
};

// The options among argv[first..argc); other words are ignored.
TarvekRoom tarvekCreateOptions(int argc, char **argv, int first);
TarvekBuildStep tarvekBuildStepOptions(int argc, char **argv, int first);
TarvekStoreOptions tarvekStoreOptions(int argc, char **argv, int first);

#endif
