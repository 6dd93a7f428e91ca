// Mode selection and the usage text.
#include "front/dispatch.h"

#include "commands/create_mode.h"
#include "commands/directory_mode.h"
#include "commands/store_mode.h"
#include "front/help.h"
#include "zep_tool_api.h"
#include "report/report.h"

#include <cstring>

// Ties the mode letters to their functions and picks one from word 1. tarvekDispatch tests the two
// long words first, then the letter after the dash, and calls through the table it is given, so
// this table is used only when the caller passes it. Its return value is the exit status that main
// hands to slzexit.
const TarvekModes tarvekToolModes = {tarvekCreate, tarvekStore, tarvekDirectory,
                                     tarvekReport};

void tarvekPrintUsage(const char *name)
{
  slzprintf("Usage: %s -c <space separated dir list>", name);
  slzprintf(" [space separated extension list]\n");
  slzprintf("Usage: %s -s <libname> <space separated dir list>", name);
  slzprintf(" [space separated extension list]\n");
  slzprintf("Usage: %s -d <space separated dir list>", name);
  slzprintf(" [space separated extension list]\n");
  slzprintf("\n");
  slzprintf("Example: %s -c /home/velmar .msb\n", name);
  slzprintf("Example: %s -c /home/velmar \".msb .nlb .dat\"\n", name);
  // This piece ends without a newline; the next call finishes the same output line, so the two
  // must stay together and in order.
  slzprintf("Example: %s -c \"rdbms/mesg nls/data ", name);
  slzprintf("velcore/zoneinfo\" \".msb .nlb .dat\" > zepei.c\n");
  slzprintf("Example: %s -c \"rdbms/mesg precomp/mesg/sql*.msb\" \".msb\" > "
            "zepei.c\n",
            name);
  slzprintf("\n");
  slzprintf("Example: %s -s libzepei.so /home/velmar .msb\n", name);
  slzprintf("Example: %s -s libzepei.so /home/velmar \".msb .nlb .dat\"\n", name);
  slzprintf("Example: %s -s libzepei.so \"rdbms/mesg nls/data ", name);
  slzprintf("velcore/zoneinfo\" \".msb .nlb .dat\" > store.out\n");
  slzprintf("\n");
  slzprintf("Example: %s -d /home/velmar .msb\n", name);
  slzprintf("Example: %s -d /home/velmar \".msb .nlb .dat\"\n", name);
  slzprintf("Example: %s -d \"rdbms/mesg nls/data ", name);
  slzprintf("velcore/zoneinfo\" \".msb .nlb .dat\" > dir.out\n\n");
  slzprintf("The dir list is platform specific.\n\n");
  slzprintf("In particular, on Windows, the path separator is a backslash.\n\n");
  slzprintf("Also, on Windows, the files must be specified");
  slzprintf(" with the directory using a wildcard as in:\n\n");
  // Each doubled backslash prints as one. The program name is fixed text here, so these three
  // calls take no argument.
  slzprintf("tarvek.exe -c \"network\\mesg\\*.msb nls\\data\\*.nlb "
            "nlsrtl\\mesg\\*.msb");
  slzprintf(" odbc\\mesg\\*.msb velcore\\mesg\\*.msb velcore\\zoneinfo\\*.dat "
            "rdbms\\mesg\\*.msb");
  slzprintf(" ldap\\mesg\\*.msb precomp\\mesg\\sql*.msb\" \".msb .nlb .dat\" > "
            "zepei1.c\n\n");
}

int tarvekDispatch(int argc, char **argv, const TarvekModes *modes)
{
  // The usage and help texts need a name to print even when the process was started with no
  // argument at all.
  const char *name = argc > 0 && argv[0] ? argv[0] : "tarvek";
  const char *word = argc >= 2 ? argv[1] : nullptr;
  // The two long words users try first; anything else that starts with
  // "--" still prints the usage and gives -1.
  if (word && std::strcmp(word, "--help") == 0)
  {
    tarvekPrintHelp(name);
    return 0;
  }
  if (word && std::strcmp(word, "--version") == 0)
  {
    slzprintf("%s", ZEPPGetLibClientVersionBanner());
    return 0;
  }
  // A missing word is tested first, so word[0] is not read through a null pointer.
  if (!word || word[0] != '-')
  {
    tarvekPrintUsage(name);
    return -1;
  }
  // Only this one character is compared, so "-create" runs the create mode just as "-c" does. A
  // lone "-" has the terminating zero here and "--other" has a second dash; both reach the default
  // case.
  switch (word[1])
  {
  case 'c':
    modes->create(argc, argv);
    return 0;
  case 's':
    modes->store(argc, argv);
    return 0;
  case 'd':
    modes->directory(argc, argv);
    return 0;
  case 't':
  case 'v':
    // The only mode whose own status is passed on; the others end the run themselves when they
    // fail.
    return modes->report(argc, argv);
  default:
    tarvekPrintUsage(name);
    return -1;
  }
}
