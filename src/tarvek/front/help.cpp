// The help page.
#include "front/help.h"

#include "zep_tool_api.h"

namespace
{
// Prints the help page in three steps: a synopsis with the program's name, this constant text, and
// example command lines with the name filled in. The text ends with the heading of the examples,
// so the lines printed after it belong to that section. It is plain wording that no parser reads:
// a changed option, default, limit or exit status in the other files has to be changed here by
// hand as well.
const char helpText[] =
    "Packs read-only data files into a shared library (the data library),\n"
    "which then finds each file's bytes by name in its own memory.\n"
    "\n"
    "Modes:\n"
    "  -c DIRS [EXTS [PREFIX]] > zepei.c\n"
    "        create phase: walk DIRS and print a C source whose buffer fits\n"
    "        the files found; compile and link it into the library\n"
    "  -s LIBRARY DIRS [EXTS]\n"
    "        store phase: walk DIRS again and fill the built LIBRARY's buffer\n"
    "        with the files (replaces LIBRARY whole; a failure leaves it as\n"
    "        it was); logs one line per file and two totals lines\n"
    "  -d DIRS [EXTS]\n"
    "        list what -c and -s would pack: index, size, name\n"
    "  -v, -t\n"
    "        the runtime's version, host and time-zone files in use (\"Pellum\n"
    "        Client mode\": the runtime works from a data library on the\n"
    "        loader's path; LFV is its data-library layer)\n"
    "  --help, --version\n"
    "        this text; the version line\n"
    "\n"
    "Words:\n"
    "  DIRS    one word of blank-separated tokens: a directory (walked whole),\n"
    "          a directory with a wildcard last component (precomp/mesg/sql*.msb:\n"
    "          '*' any run, '?' one character), or a file. The token\n"
    "          velcore/zoneinfo stands for the two time-zone files in use.\n"
    "  EXTS    one word of blank-separated name suffixes (\".msb .nlb .dat\",\n"
    "          not commas): .msb takes a.msb, us.msb takes velus.msb too;\n"
    "          prefix*.ext takes names that begin with prefix and end with .ext\n"
    "  PREFIX  begins every identifier of the source (default zepei): ASCII\n"
    "          letters, digits and _, not beginning with a digit\n"
    "\n"
    "Give DIRS relative to the data home and run in it: a file is packed under\n"
    "the name the walk reached it by, and a client looks it up by that name\n"
    "(rdbms/mesg/velus.msb). An absolute token packs absolute names.\n"
    "\n"
    "Options, after the words above (give EXTS as \"\" and PREFIX as zepei\n"
    "when you have none):\n"
    "  --exclude=PATTERN   -c, -s, -d: leave out the files whose packed names\n"
    "                      match PATTERN ('*' any run, '/' included; '?' one\n"
    "                      character); repeatable. Give -c and -s the same.\n"
    "  --reserve=ROOM      -c: room beyond what the files need now: P%, N, NK,\n"
    "                      NM, NG or a sum (5%+64K); edits within it need -s only\n"
    "  --check             -s: make every test of the store, write nothing\n"
    "  --build             -s: the store as a build step (no flush to disk,\n"
    "                      the cheapest atomic replace)\n"
    "  --separator=C       -s: name the files with C (/ or \\) for the system\n"
    "                      the library is for (\\ where / is the separator:\n"
    "                      a name Windows would not keep is refused)\n"
    "  --output=FILE       -s: read LIBRARY only and fill FILE, made beside it\n"
    "                      and put in its place whole (a build step's output)\n"
    "  --home=DIR          -c, -s, -d: walk DIRS in DIR, with VELMAR_HOME=DIR;\n"
    "                      the other file names are taken from where you are\n"
    "  --log=FILE          -s: the store's report goes to FILE\n"
    "  --stamp=FILE        -s: remove FILE (the create step's stamp) on failure\n"
    "  --source=FILE --unfilled=LIB --depfile=FILE --stamp=FILE\n"
    "    [--depfile-target=NAME] [--make-rules] [--allow-empty]\n"
    "                      -c as a build step (the CMake function and the make\n"
    "                      fragment run it); fails on no data file unless\n"
    "                      --allow-empty\n"
    "\n"
    "Environment:\n"
    "  VELMAR_HOME  the data home; it must hold velcore/zoneinfo/tzsmall.dat and\n"
    "               tzlarge.dat (-c needs both even when DIRS packs none)\n"
    "  VEL_TZFILE   a file name in velcore/zoneinfo used for the small one\n"
    "\n"
    "Limits: 4096 files; 2147418112 bytes (2 GiB - 64 KiB) of records, names\n"
    "and contents; each file below 2 GiB; each path below 8192 bytes; each\n"
    "word of the command line below 8192 bytes. Names that differ only in\n"
    "letter case are refused (the look-up ignores case): --exclude one.\n"
    "\n"
    "Status: 0 done (a directory that cannot be read is reported in VEL- lines\n"
    "and the run goes on), 1 a failure (an Error: line on standard output and\n"
    "standard error), 2 a bad word (on standard error), 255 the usage text.\n"
    "\n"
    "Examples, in the data home:\n";
} // namespace

void tarvekPrintHelp(const char *name)
{
  // The name is what tarvekDispatch settled on: argv[0], or "tarvek" when there is none.
  slzprintf("Usage: %s MODE WORDS... [OPTIONS]\n\n", name);
  // The text goes through "%s" and must not become the format itself: it holds "P%," and "5%+64K",
  // whose percent signs would be read as conversions.
  slzprintf("%s", helpText);
  // The inner quotes keep the directories in one shell word. Without them velcore/zoneinfo would
  // arrive as word 3 and be taken as the extension list.
  slzprintf("  %s -d \"rdbms/mesg velcore/zoneinfo\" \".msb .dat\"\n", name);
  // This string is a format, so "5%%+64K" prints as "5%+64K". The prefix zepei is spelled out
  // although it is the default, because the create mode reads options from word 5 on: -c is word
  // 1, the directories 2, the extensions 3, zepei 4 and --reserve 5. With zepei left out,
  // --reserve would stand at word 4 and be refused as a symbol prefix.
  slzprintf("  %s -c \"rdbms/mesg velcore/zoneinfo\" \".msb .dat\" zepei "
            "--reserve=5%%+64K > zepei.c\n",
            name);
  // Builds the library from the zepei.c of the line above; its output name, libzepei.so, is the
  // LIBRARY word of the store line below. The three examples are one sequence, so a name changed
  // in one must change in the others.
  slzprintf("  cc -shared -fPIC zepei.c -lzep -o libzepei.so\n");
  // The directory and extension words repeat those of the -c example, so that the second walk
  // looks for the same files the buffer was sized for. The library takes word 2 here, which moves
  // the directories to word 3 and the extensions to word 4.
  slzprintf("  %s -s libzepei.so \"rdbms/mesg velcore/zoneinfo\" \".msb .dat\" "
            "> store.log\n",
            name);
  // The report stands apart from the create and store sequence and needs no path list.
  slzprintf("  %s -t\n", name);
  slzprintf("\nSee tarvek(1), zepcat(1) and the README for the CMake function "
            "and the make fragment.\n");
}
