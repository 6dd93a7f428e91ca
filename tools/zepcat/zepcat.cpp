// zepcat - list or print the files packed in a data library.
//
//   zepcat [-L LIBRARY] [-p PREFIX] -l      one "size<TAB>name" line per file
//                                           (control characters as \xNN)
//   zepcat [-L LIBRARY] [-p PREFIX] -k      check the library: "ok: ..." or why not
//   zepcat [-L LIBRARY] [-p PREFIX] NAME... the files' bytes, in turn
//
// The library is loaded through libzep (by path with -L, else lib<prefix>.so
// through the dynamic loader) and read through the look-up it registers.
// libzep refuses a damaged library when it is opened, so every mode fails
// with its message (status 1) rather than read a bad image; -k also looks up
// every file by its own name.
#include <zep.h>
#include <zep_runtime.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// A packed name on one line: tarvek packs no name with a control character,
// but a library from elsewhere may hold one.
std::string shownName(const char *name)
{
  std::string shown(4 * std::strlen(name) + 1, '\0');
  shown.resize(lstshow(name, shown.data(), shown.size()));
  return shown;
}

int usage()
{
  std::fprintf(stderr, "usage: zepcat [-L LIBRARY] [-p PREFIX] -l\n"
                       "       zepcat [-L LIBRARY] [-p PREFIX] -k\n"
                       "       zepcat [-L LIBRARY] [-p PREFIX] NAME...\n");
  return 2;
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
  const char *library = nullptr;
  const char *prefix = "zepei";
  bool list = false;
  bool check = false;
  int first = 1;
  for (; first < argc; ++first)
  {
    const char *a = argv[first];
    if (std::strcmp(a, "-L") == 0 && first + 1 < argc)
      library = argv[++first];
    else if (std::strcmp(a, "-p") == 0 && first + 1 < argc)
      prefix = argv[++first];
    else if (std::strcmp(a, "-l") == 0)
      list = true;
    else if (std::strcmp(a, "-k") == 0)
      check = true;
    else if (std::strcmp(a, "--") == 0)
    {
      ++first;
      break;
    }
    else if (a[0] == '-')
      return usage();
    else
      break;
  }
  if (int(list) + int(check) + int(first < argc) != 1)
    return usage();

  char message[512] = {0};
  if (zepDataOpen(library, prefix, message, sizeof message) != 0)
  {
    std::fprintf(stderr, "zepcat: %s\n", message);
    return 1;
  }
  if (check)
  {
    if (zepDataCheck(message, sizeof message) != 0)
    {
      std::fprintf(stderr, "zepcat: %s\n", message);
      return 1;
    }
    std::printf("ok: %s\n", message);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (list)
  {
    const ub4 n = zepDataFileCount();
    for (ub4 i = 0; i < n; ++i)
    {
      const char *name = zepDataFileName(i);
      ub4 size = 0;
      if (!name || !zepDataFind(name, &size))
      {
        std::fprintf(stderr, "zepcat: record %u cannot be looked up\n", i);
        return 1;
      }
      std::printf("%u\t%s\n", size, shownName(name).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  for (int i = first; i < argc; ++i)
  {
    ub4 size = 0;
    const ub1 *bytes = zepDataFind(argv[i], &size);
    if (!bytes)
    {
      std::fprintf(stderr, "zepcat: %s: not in the data library\n", argv[i]);
      return 1;
    }
    if (size && std::fwrite(bytes, 1, size, stdout) != size)
    {
      std::fprintf(stderr, "zepcat: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
