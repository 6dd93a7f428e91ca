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
std::vector<std::string> excludes;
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
} // namespace

bool tarvekExcludeMatch(const char *pattern, const char *name)
{
  const std::string p = folded(pattern), n = folded(name);
  return zep::wildcardMatch(std::string_view(p), std::string_view(n),
                            [](std::string_view, size_t) { return size_t(1); });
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
  excludes = patterns;
  excludedFiles = 0;
}

bool tarvekExcluded(const char *name)
{
  for (const std::string &pattern : excludes)
    if (tarvekExcludeMatch(pattern.c_str(), name))
    {
      ++excludedFiles;
      return true;
    }
  return false;
}

unsigned tarvekExcludedCount() { return excludedFiles; }
