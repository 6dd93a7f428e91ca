// The checks a Catalog passes before it is packed.
#include "catalog/packable.h"

#include "base/error_context.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

void tarvekCheckPackable(const Catalog *catalog)
{
  tarvekCheckNameCharacters(catalog);
  tarvekCheckRegularFiles(catalog);
  tarvekCheckNameCollisions(catalog);
  tarvekCheckOneNamePerFile(catalog);
}

void tarvekCheckNameCharacters(const Catalog *catalog)
{
  for (ub4 i = 0; i < catalog->count; ++i)
  {
    const char *name = catalog->names[i];
    if (!lsthasctl(name))
      continue;
    std::string shown(4 * std::strlen(name) + 1, '\0');
    shown.resize(lstshow(name, shown.data(), shown.size()));
    tarvekFail("Error: Data file %s has a control character in its name; "
               "packed names are listed one a line and may hold none\n",
               shown.c_str());
  }
}

void tarvekCheckRegularFiles(const Catalog *catalog)
{
  for (ub4 i = 0; i < catalog->count; ++i)
  {
    if (catalog->regular[i])
      continue; // the walk has just seen it
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    const sword kind = SlfFileKind(catalog->names[i], &ctx);
    if (kind != SLF_KIND_REGULAR && kind != SLF_KIND_MISSING)
      tarvekFail("Error: Data file %s is %s; only regular files can be "
                 "packed\n",
                 catalog->names[i], SlfFileKindText(kind));
  }
}

void tarvekCheckNameCollisions(const Catalog *catalog)
{
  // Entries in folded order, ties in Catalog order; names that fold alike
  // then stand side by side.
  std::vector<ub4> order(catalog->count);
  for (ub4 i = 0; i < catalog->count; ++i)
    order[i] = i;
  char *const *names = catalog->names;
  std::stable_sort(order.begin(), order.end(), [names](ub4 a, ub4 b) {
    return zep_stricmp(names[a], names[b]) < 0;
  });
  // Every pair is named before the run ends, so that one run shows the
  // user all the names to leave out.
  unsigned pairs = 0;
  for (size_t k = 1; k < order.size(); ++k)
  {
    const char *first = names[order[k - 1]];
    const char *second = names[order[k]];
    if (zep_stricmp(first, second) == 0 &&
        std::strcmp(first, second) != 0)
    {
      tarvekReportFailure("Error: Data files %s and %s differ only in letter case; "
                          "the packed look-up ignores case and could find only one "
                          "of them\n",
                          first, second);
      ++pairs;
    }
  }
  if (pairs > 0)
  {
    tarvekSay("%u pair%s of names differ only in letter case; leave one name "
              "of each pair out with --exclude=PATTERN",
              pairs, pairs == 1 ? "" : "s");
    tarvekEndRun();
  }
}

void tarvekCheckOneNamePerFile(const Catalog *catalog)
{
#if defined(_WIN32)
  struct Named
  {
    sb8 volume;
    sb8 number;
    ub4 index;
  };
  std::vector<Named> files;
  for (ub4 i = 0; i < catalog->count; ++i)
  {
    OsErrorContext ctx;
    tarvekClearError(&ctx);
    Named f{0, 0, i};
    // One that cannot be told is left to the step that opens it.
    if (SlfFileIdentity(catalog->names[i], &f.volume, &f.number, &ctx) == 0)
      files.push_back(f);
  }
  std::stable_sort(files.begin(), files.end(), [](const Named &a, const Named &b) {
    return a.volume != b.volume ? a.volume < b.volume : a.number < b.number;
  });
  for (size_t k = 1; k < files.size(); ++k)
  {
    const Named &a = files[k - 1];
    const Named &b = files[k];
    const char *first = catalog->names[a.index];
    const char *second = catalog->names[b.index];
    if (a.volume == b.volume && a.number == b.number && std::strcmp(first, second) != 0)
      tarvekFail("Error: Data files %s and %s are one file under two names; "
                 "name it once\n",
                 first, second);
  }
#else
  (void)catalog;
#endif
}
