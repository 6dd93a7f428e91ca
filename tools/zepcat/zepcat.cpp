// zepcat - list, print, check, write out and compare the files packed in a
// data library.
//
// The library is never loaded: zepLibMap maps its file read-only, finds the
// image through the file's own headers and checks it whole, so a damaged or
// hostile library can neither crash zepcat nor run code in it. Every mode
// fails with the open's message (status 1) rather than read a bad image.
// -k also checks the loader's path: once the mapped check passes, it loads
// the library in a child process (this program again, under the program
// name below), so that a library whose damage crashes the loader is
// reported as damaged instead of taking zepcat down with it.
#include "zepcat.h"

#include "base/error_context.h"
#include "catalog/exclude.h"
#include "zep_tool_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const char usageText[] =
    "usage: zepcat [-L LIBRARY] [-p PREFIX] -l\n"
    "       zepcat [-L LIBRARY] [-p PREFIX] -k [--limit=SECONDS]\n"
    "       zepcat [-L LIBRARY] [-p PREFIX] -x DIR [-f]\n"
    "       zepcat [-L LIBRARY] [-p PREFIX] --compare HOME \"<dir list>\" [extensions]\n"
    "              [--exclude=PATTERN]...\n"
    "       zepcat [-L LIBRARY] [-p PREFIX] NAME...\n"
    "       zepcat --help | --version\n";

const char helpText[] =
    "\n"
    "Reads the files packed into a data library by tarvek. -l, -x, --compare\n"
    "and NAME map the library and read it, never load it: none of its code\n"
    "runs. -k also loads it, in a child process, after the mapped check has\n"
    "passed: the library's initialisation (its constructors and the generated\n"
    "look-up's set-up) runs there, never in zepcat itself.\n"
    "\n"
    "  -L LIBRARY   the library file (default: lib<PREFIX>.so, <PREFIX>.dll on\n"
    "               Windows, found where the dynamic loader would find it)\n"
    "  -p PREFIX    the library's symbol prefix (default: zepei)\n"
    "  -l           list the files: one \"size<TAB>name\" line each, in library order\n"
    "  -k           check the library: every record inside its buffer and found by\n"
    "               its own name, then loaded in a child process (its\n"
    "               initialisation runs there) and every name looked up as a\n"
    "               client would; prints \"ok: ...\" or says what is wrong\n"
    "  --limit=SECONDS  with -k: how long the library's initialisation may take\n"
    "               in the child that loads it (default 60; ZEPCAT_LIMIT too)\n"
    "  -x DIR       write every packed file under DIR at its packed name, creating\n"
    "               the directories; an existing file is not overwritten (it is\n"
    "               named, status 1), nor is a name that is absolute, holds a '..'\n"
    "               part or would leave DIR (named, the rest written, status 1);\n"
    "               links below DIR are never followed, and a name that lands on a\n"
    "               file written before it (letter case, a Windows short name) is\n"
    "               named with the other, not written\n"
    "  -f           with -x: overwrite existing files\n"
    "  --compare HOME \"<dir list>\" [extensions]\n"
    "               walk the dir list from HOME as \"tarvek -d\" does, with\n"
    "               VELMAR_HOME set to HOME, and compare the files with the\n"
    "               library, in name order: \"M name\" bytes differ,\n"
    "               \"- name\" only in the library, \"+ name\" only in the tree;\n"
    "               status 0 the same, 1 different, 2 an error\n"
    "  --exclude=PATTERN\n"
    "               with --compare: leave out the tree's files whose names match\n"
    "               PATTERN ('*' any run of characters, '?' one), as tarvek does\n"
    "  NAME...      print the named files' bytes, one after the other (letter case\n"
    "               ignored, '/' and '\\' alike)\n"
    "  --help       print this text\n"
    "  --version    print the version line\n"
    "\n"
    "Status: 0 done, 1 a library that cannot be read or a file not found or not\n"
    "written, 2 a usage error (and an error of --compare).\n";

// The program name (argv[0]) that makes zepcat the child of -k. No option
// selects that mode: a shell names a program by its file, and no file is
// called this, so a user never runs the child by accident.
const char loadCheckName[] = "zepcat (load check)";

// -k: the load and the look-ups run in a child; its messages and status are
// its own, a crash is reported here.
int checkInChild(const char *library, const char *prefix, ub4 limit)
{
  const char *args[8] = {loadCheckName};
  int n = 1;
  if (library)
  {
    args[n++] = "-L";
    args[n++] = library;
  }
  args[n++] = "-p";
  args[n++] = prefix;
  args[n] = nullptr;
  sword status = 0;
  ub4 crash = 0;
  OsErrorContext ctx{};
  const sb4 ran = slzrunself(args, limit, &status, &crash, &ctx);
  if (ran == 1)
  {
    std::fprintf(stderr,
                 "zepcat: the library's initialisation did not return within %u s\n",
                 unsigned(limit));
    return 1;
  }
  if (ran != 0)
  {
    char reason[128] = {0};
    slosDep2String(ctx.osError, reason, sizeof reason);
    std::fprintf(stderr, "zepcat: cannot check the library in a child process: %s: %s\n",
                 ctx.errorText, reason);
    return 1;
  }
  if (crash == 0)
    return status;
#ifdef _WIN32
  std::fprintf(stderr, "zepcat: the library crashed the loader: exception %#x\n", crash);
#else
  std::fprintf(stderr, "zepcat: the library crashed the loader: signal %u\n", crash);
#endif
  return 1;
}

// The child of -k: loads the library as a client would and looks every file
// up through the library's own look-up. It prints only what is wrong; the
// parent prints the summary.
int loadCheckChild(int argc, char **argv)
{
  const char *library = nullptr;
  const char *prefix = "zepei";
  for (int i = 1; i + 1 < argc; i += 2)
  {
    if (std::strcmp(argv[i], "-L") == 0)
      library = argv[i + 1];
    else if (std::strcmp(argv[i], "-p") == 0)
      prefix = argv[i + 1];
  }
  char message[512] = {0};
  zepLib *lib = nullptr;
  if (zepLibOpen(library, prefix, &lib, message, sizeof message) != 0)
  {
    std::fprintf(stderr, "zepcat: %s\n", message);
    return 1;
  }
  const sword rc = zepLibCheck(lib, message, sizeof message);
  if (rc != 0)
    std::fprintf(stderr, "zepcat: %s\n", message);
  zepLibClose(lib);
  return rc == 0 ? 0 : 1;
}

const char limitOption[] = "--limit=";

// A limit in whole seconds, 1 to one day; 0 when the text is none.
ub4 parseLimit(const char *text)
{
  if (!text || !*text)
    return 0;
  unsigned long value = 0;
  for (const char *p = text; *p; ++p)
  {
    if (*p < '0' || *p > '9' || value > 86400)
      return 0;
    value = value * 10 + unsigned(*p - '0');
  }
  return value >= 1 && value <= 86400 ? ub4(value) : 0;
}

int usage()
{
  std::fputs(usageText, stderr);
  return 2;
}

// Every write to standard output goes through here; the first failure's
// reason is kept for zepcatFinish.
int outputError = 0;

} // namespace

std::string zepcatShownName(const char *name)
{
  // A packed name on one line: tarvek packs no name with a control
  // character, but a library from elsewhere may hold one.
  std::string shown(4 * std::strlen(name) + 1, '\0');
  shown.resize(lstshow(name, shown.data(), shown.size()));
  return shown;
}

bool zepcatWrite(const void *bytes, size_t size)
{
  if (size && std::fwrite(bytes, 1, size, stdout) != size)
  {
    if (!outputError)
      outputError = errno ? errno : EIO;
    return false;
  }
  return true;
}

int zepcatFinish(int status)
{
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !outputError)
    outputError = errno ? errno : EIO;
  if (!outputError)
    return status;
  std::fprintf(stderr, "zepcat: cannot write standard output: %s\n",
               std::strerror(outputError));
  return 1;
}

namespace
{

int list(const zepLib *lib)
{
  const ub4 n = zepLibFileCount(lib);
  for (ub4 i = 0; i < n; ++i)
  {
    const char *name = zepLibFileName(lib, i);
    ub4 size = 0;
    if (!name || !zepLibFileBytes(lib, i, &size))
    {
      std::fprintf(stderr, "zepcat: record %u cannot be read\n", i);
      return 1;
    }
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%u\t", size);
    const std::string shown = zepcatShownName(name);
    if (!zepcatWrite(line, size_t(length)) || !zepcatWrite(shown.data(), shown.size()) ||
        !zepcatWrite("\n", 1))
      return 1;
  }
  return 0;
}

int print(const zepLib *lib, char *const *names, int count)
{
  for (int i = 0; i < count; ++i)
  {
    ub4 size = 0;
    const ub1 *bytes = zepLibFind(lib, names[i], &size);
    if (!bytes)
    {
      std::fflush(stdout);
      std::fprintf(stderr, "zepcat: %s: not in the data library\n", names[i]);
      return 1;
    }
    if (!zepcatWrite(bytes, size))
      return 1;
  }
  return 0;
}

} // namespace

namespace
{

// What a command line asks zepcat to do; exactly one mode per run.
enum class Mode
{
  list,    // -l
  check,   // -k
  extract, // -x DIR
  compare, // --compare HOME "<dir list>" [extensions]
  print    // NAME...
};

// A command line, parsed.
struct Options
{
  const char *library = nullptr; // -L, or null for the loader's search
  const char *prefix = "zepei";  // -p
  Mode mode = Mode::print;
  const char *extractDir = nullptr; // -x
  bool force = false;               // -f
  ub4 limit = 60;                   // --limit= or ZEPCAT_LIMIT
  bool limitGiven = false;
  // --compare: HOME, the dir list and the extension list if any; otherwise
  // the NAMEs to print.
  std::vector<char *> operands;
  std::vector<std::string> excludes; // --compare's --exclude=PATTERN
};

// The options before the operands, up to --compare, "--" or the first
// operand: the index of the first word after them, or -1 with the exit
// status in *status for a command line that cannot run.
int takeOptions(int argc, char **argv, Options *o, bool *compare, bool *listing,
                bool *check, int *status)
{
  int first = 1;
  for (; first < argc; ++first)
  {
    const char *a = argv[first];
    if (std::strcmp(a, "-L") == 0 && first + 1 < argc)
      o->library = argv[++first];
    else if (std::strcmp(a, "-p") == 0 && first + 1 < argc)
      o->prefix = argv[++first];
    else if (std::strcmp(a, "-l") == 0)
      *listing = true;
    else if (std::strcmp(a, "-k") == 0)
      *check = true;
    else if (std::strcmp(a, "-x") == 0 && first + 1 < argc && !o->extractDir)
      o->extractDir = argv[++first];
    else if (std::strcmp(a, "-f") == 0)
      o->force = true;
    else if (std::strncmp(a, limitOption, sizeof limitOption - 1) == 0)
    {
      if (!(o->limit = parseLimit(a + sizeof limitOption - 1)))
      {
        std::fprintf(stderr, "zepcat: --limit takes whole seconds from 1 to 86400\n");
        *status = 2;
        return -1;
      }
      o->limitGiven = true;
    }
    else if (std::strcmp(a, "--compare") == 0)
    {
      *compare = true;
      return first + 1;
    }
    else if (std::strcmp(a, "--") == 0)
      return first + 1;
    else if (a[0] == '-')
    {
      *status = usage();
      return -1;
    }
    else
      break;
  }
  return first;
}

// Parses the command line into *o: true to run, or false with the exit
// status in *status (a message said).
bool parseOptions(int argc, char **argv, Options *o, int *status)
{
  if (const char *fromEnvironment = std::getenv("ZEPCAT_LIMIT"))
    if (!(o->limit = parseLimit(fromEnvironment)))
    {
      std::fprintf(stderr,
                   "zepcat: ZEPCAT_LIMIT must be whole seconds from 1 to 86400\n");
      *status = 2;
      return false;
    }
  bool compare = false, listing = false, check = false;
  const int first = takeOptions(argc, argv, o, &compare, &listing, &check, status);
  if (first < 0)
    return false;
  // --compare takes HOME, the dir list and at most the extension list,
  // with --exclude=PATTERN options anywhere after it, read as tarvek reads
  // them (an empty pattern is an error of the walk, status 2).
  for (int i = first; i < argc; ++i)
    if (!compare || !tarvekIsExcludeOption(argv[i]))
      o->operands.push_back(argv[i]);
  if (compare)
  {
    tarvekSendFailuresToStderr(2);
    o->excludes = tarvekExcludeOptions(argc, argv, first);
  }
  const int rest = int(o->operands.size());
  const bool names = !compare && rest > 0;
  if (int(listing) + int(check) + int(o->extractDir != nullptr) + int(compare) +
              int(names) !=
          1 ||
      (o->force && !o->extractDir) || (o->limitGiven && !check) ||
      (compare && (rest < 2 || rest > 3)))
  {
    *status = usage();
    return false;
  }
  o->mode = listing   ? Mode::list
            : check   ? Mode::check
            : compare ? Mode::compare
            : names   ? Mode::print
                      : Mode::extract;
  return true;
}

// -k: the mapped check, the exports the loader will look for, then the load
// in a child.
int check(const zepLib *lib, const Options &o)
{
  char message[512] = {0};
  if (zepLibCheck(lib, message, sizeof message) != 0)
  {
    std::fprintf(stderr, "zepcat: %s\n", message);
    return 1;
  }
  char missing[512] = {0};
  if (ZEPLibMissingExports(o.library, o.prefix, missing, sizeof missing) != 0)
  {
    // Said before any loading: the open would fail with code 2 anyway.
    std::fprintf(stderr,
                 "zepcat: %s: its files are sound, but it does not export %s, so no "
                 "program can open it (code 2); it was linked without the generated "
                 "source's exports\n",
                 o.library ? o.library : o.prefix, missing);
    return 1;
  }
  const int status = checkInChild(o.library, o.prefix, o.limit);
  if (status == 0)
    std::printf("ok: %s\n", message);
  return status;
}

// The mode asked for, on the open library: its exit status.
int runMode(const zepLib *lib, const Options &o)
{
  switch (o.mode)
  {
  case Mode::check:
    return check(lib, o);
  case Mode::list:
    return list(lib);
  case Mode::extract:
    return zepcatExtract(lib, o.extractDir, o.force);
  case Mode::compare:
    return zepcatCompare(lib, o.operands[0], o.operands[1],
                         o.operands.size() == 3 ? o.operands[2] : nullptr, o.excludes);
  case Mode::print:
    break;
  }
  return print(lib, o.operands.data(), int(o.operands.size()));
}

// The library mapped for reading, or null after a message.
zepLib *mapLibrary(const Options &o)
{
  // Another program may cut the file short or rewrite it while it is
  // mapped; reading it then faults, which is said as such.
  const std::string mappedName =
      o.library ? zepcatShownName(o.library)
                : zepcatShownName(ZEP_SEPARATOR == '/'
                                      ? (std::string("lib") + o.prefix + ".so").c_str()
                                      : (std::string(o.prefix) + ".dll").c_str());
  slzexitonfault(("zepcat: " + mappedName + " changed while it was being read").c_str());
  char message[512] = {0};
  zepLib *lib = nullptr;
  if (zepLibMap(o.library, o.prefix, &lib, message, sizeof message) != 0)
    std::fprintf(stderr, "zepcat: %s\n", message);
  return lib;
}

} // namespace

int main(int argc, char **argv)
{
  // UTF-8 names from the command line, file bytes to standard output as
  // they are.
  if (slzinit(&argc, &argv) != 0)
  {
    std::fprintf(stderr, "zepcat: an argument has no UTF-8 form\n");
    return 2;
  }
  if (argc > 0 && std::strcmp(argv[0], loadCheckName) == 0)
    return loadCheckChild(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
  {
    std::fputs(usageText, stdout);
    std::fputs(helpText, stdout);
    return zepcatFinish(0);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
  {
    std::fputs(ZEPPGetLibClientVersionBanner(), stdout);
    return zepcatFinish(0);
  }
  Options o;
  int status = 0;
  if (!parseOptions(argc, argv, &o, &status))
    return status;
  zepLib *lib = mapLibrary(o);
  if (!lib)
    return o.mode == Mode::compare ? 2 : 1;
  status = zepcatFinish(runMode(lib, o));
  zepLibClose(lib);
  return status;
}
