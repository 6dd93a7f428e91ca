// Files left out by name.
#include "catalog/exclude.h"

#include "base/error_context.h"
#include "zep_tool_api.h"

#include <cstring>

namespace
{
std::vector<std::string> excludes;
unsigned excludedFiles = 0;

char fold(char c)
{
  if (c == '/')
    c = ZEP_SEPARATOR;
#if defined(_WIN32)
  if (c >= 'A' && c <= 'Z')
    c = char(c - 'A' + 'a');
#endif
  return c;
}
} // namespace

bool tarvekExcludeMatch(const char *pattern, const char *name)
{
  // Iterative match with one point to come back to: the last '*' seen and
  // the name position it has taken up to.
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*name)
  {
    if (*pattern == '*')
    {
      star = pattern++;
      resume = name;
    }
    else if (*pattern && (*pattern == '?' || fold(*pattern) == fold(*name)))
    {
      ++pattern;
      ++name;
    }
    else if (star)
    {
      pattern = star + 1;
      name = ++resume;
    }
    else
      return false;
  }
  while (*pattern == '*')
    ++pattern;
  return *pattern == 0;
}

std::vector<std::string> tarvekExcludeOptions(int argc, char **argv, int first)
{
  static const char option[] = "--exclude=";
  std::vector<std::string> patterns;
  for (int i = first; i < argc; ++i)
    if (std::strncmp(argv[i], option, sizeof option - 1) == 0)
    {
      const char *pattern = argv[i] + sizeof option - 1;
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
