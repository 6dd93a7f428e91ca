// The checks a Catalog passes before it is packed.
#include "catalog/packable.h"

#include "base/error_context.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Vets a collected Catalog before it is packed: each check reads the entries, returns silently
// when they pass and ends the run when they do not, so this call comes back only for a Catalog
// that passed all four. Control characters are looked for first, because the later messages print
// names just as they stand. The two checks that compare entries sort lists of indexes beside the
// Catalog, whose own order stays as the walk found it. The check for Windows names is not part of
// this sequence; a caller has to run it separately.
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
    // Room for the worst case, in which each byte is shown as the four characters of \xNN, and the
    // end mark: a name of 3 bytes gets 13. The length lstshow returns then cuts off the unused
    // rest.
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
    // The time-zone files arrive with this false, since tarvekAddTZFiles passes an entry without
    // flags, so their kind is looked up below.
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

namespace
{
// A name as the clients' look-up sees it: ASCII letters in one case, and
// '/' and '\\' alike.
std::string lookupKey(const char *name)
{
  // Sub\A.MSB and sub/a.msb both become sub/a.msb. Bytes outside A to Z, such as those of UTF-8
  // letters, stay as they are.
  std::string key = name;
  for (char &c : key)
  {
    if (c == '\\')
      c = '/';
    else if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  return key;
}
} // namespace

void tarvekCheckNameCollisions(const Catalog *catalog)
{
  // Entries in the look-up's order, ties in Catalog order; names that it
  // cannot tell apart then stand side by side.
  std::vector<std::pair<std::string, ub4>> order;
  for (ub4 i = 0; i < catalog->count; ++i)
    order.emplace_back(lookupKey(catalog->names[i]), i);
  // Only the key is compared, so names with equal keys keep Catalog order and a message gives the
  // one collected earlier first.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  char *const *names = catalog->names;
  // Every pair is named before the run ends, so that one run shows the
  // user all the names to leave out.
  unsigned pairs = 0;
  bool bySeparator = false;
  // Only neighbours are compared, so three different spellings of one key are reported as two
  // pairs, not three.
  for (size_t k = 1; k < order.size(); ++k)
  {
    const char *first = names[order[k - 1].second];
    const char *second = names[order[k].second];
    if (order[k - 1].first != order[k].first || std::strcmp(first, second) == 0)
      continue;
    // The keys are equal here, so two names that still differ with case ignored must differ in a
    // separator.
    if (zep_stricmp(first, second) == 0)
      tarvekReportFailure("Error: Data files %s and %s differ only in letter case; "
                          "the packed look-up ignores case and could find only one "
                          "of them\n",
                          first, second);
    else
    {
      tarvekReportFailure("Error: Data files %s and %s differ only in '/' against '\\'; "
                          "the packed look-up takes both as the separator and could "
                          "find only one of them\n",
                          first, second);
      bySeparator = true;
    }
    ++pairs;
  }
  if (pairs > 0)
  {
    tarvekSay("%u pair%s of names differ only in letter case%s; leave one name "
              "of each pair out with --exclude=PATTERN",
              pairs, pairs == 1 ? "" : "s", bySeparator ? " or separator" : "");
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
  // Entries that name one file become neighbours, so one pass over adjacent pairs finds them.
  std::stable_sort(files.begin(), files.end(), [](const Named &a, const Named &b) {
    return a.volume != b.volume ? a.volume < b.volume : a.number < b.number;
  });
  for (size_t k = 1; k < files.size(); ++k)
  {
    const Named &a = files[k - 1];
    const Named &b = files[k];
    const char *first = catalog->names[a.index];
    const char *second = catalog->names[b.index];
    // The same path collected twice has one identity too; the name comparison lets it pass.
    if (a.volume == b.volume && a.number == b.number && std::strcmp(first, second) != 0)
      tarvekFail("Error: Data files %s and %s are one file under two names; "
                 "name it once\n",
                 first, second);
  }
#else
  (void)catalog;
#endif
}

void tarvekCheckWindowsNames(const Catalog *catalog)
{
  unsigned refused = 0;
  for (ub4 i = 0; i < catalog->count; ++i)
  {
    const std::string name = catalog->names[i];
    // Takes the name apart at the separators: a/b./c is tested as a, then b., and stops there.
    // Leaving at the first bad part keeps refused a count of files, not of parts.
    for (size_t start = 0; start < name.size();)
    {
      size_t end = name.find(ZEP_SEPARATOR, start);
      if (end == std::string::npos)
        end = name.size();
      const std::string part = name.substr(start, end - start);
      if (const char *why = SlfWindowsNameProblem(part.c_str()))
      {
        tarvekReportFailure(
            "Error: Data file %s has a name Windows would not keep: \"%s\": "
            "%s\n",
            name.c_str(), part.c_str(), why);
        ++refused;
        break;
      }
      // Without a further separator, end is the name's length, so this steps past it and the loop
      // stops.
      start = end + 1;
    }
  }
  if (refused > 0)
  {
    tarvekSay("%u file%s could not be written back under %s name by a reader on Windows; "
              "rename %s or leave %s out with --exclude=PATTERN",
              refused, refused == 1 ? "" : "s", refused == 1 ? "its" : "their",
              refused == 1 ? "it" : "them", refused == 1 ? "it" : "them");
    tarvekEndRun();
  }
}
