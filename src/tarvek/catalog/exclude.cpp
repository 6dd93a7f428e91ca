// Files left out by name.
#include "catalog/exclude.h"

#include "base/error_context.h"
#include "wildcard.h"
#include "zep_tool_api.h"

#include <cstring>
#include <string_view>

namespace
{
const char excludeOption[] = "--exclude=";
std::vector<std::string> excludes; // folded once, as they are set
unsigned excludedFiles = 0;

// A packed name and a pattern compared as the look-up compares names: '/'
// for the separator, and on Windows without letter case.
std::string folded(const char *text)
{
  std::string out(text);
  for (char &c : out)
  {
    if (c == '/')
      c = ZEP_SEPARATOR;
#if defined(_WIN32)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
#endif
  }
  return out;
}

// The match of a folded pattern against a folded name.
bool foldedMatch(const std::string &pattern, const std::string &name)
{
  return zep::wildcardMatch(std::string_view(pattern), std::string_view(name),
                            [](std::string_view, size_t) { return size_t(1); });
}
} // namespace

bool tarvekExcludeMatch(const char *pattern, const char *name)
{
  return foldedMatch(folded(pattern), folded(name));
}

bool tarvekIsExcludeOption(const char *word)
{
  return std::strncmp(word, excludeOption, sizeof excludeOption - 1) == 0;
}

std::vector<std::string> tarvekExcludeOptions(int argc, char **argv, int first)
{
  std::vector<std::string> patterns;
  for (int i = first; i < argc; ++i)
    if (tarvekIsExcludeOption(argv[i]))
    {
      const char *pattern = argv[i] + sizeof excludeOption - 1;
      if (*pattern == 0)
        tarvekFail("Error: --exclude= needs a pattern, such as --exclude=*.bak\n");
      patterns.push_back(pattern);
    }
  return patterns;
}

void tarvekSetExcludes(const std::vector<std::string> &patterns)
{
  excludes.clear();
  for (const std::string &pattern : patterns)
    excludes.push_back(folded(pattern.c_str()));
  excludedFiles = 0;
}

bool tarvekExcluded(const char *name)
{
  if (excludes.empty())
    return false;
  const std::string folds = folded(name);
  for (const std::string &pattern : excludes)
    if (foldedMatch(pattern, folds))
    {
      ++excludedFiles;
      return true;
    }
  return false;
}

unsigned tarvekExcludedCount() { return excludedFiles; }
