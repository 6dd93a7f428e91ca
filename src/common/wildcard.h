/*
 * wildcard.h - the match of a name against a wildcard, shared by the
 * runtime's directory reader (one component, every system) and the tool's
 * --exclude (a whole packed name): '*' stands for any run of characters, the
 * empty run included, '?' for one character, every other character for
 * itself. Names are compared as they are given: a system that ignores letter
 * case folds both sides first. Char is the system's code unit; unitsAt(name,
 * i) says how many units the character at i takes (a surrogate pair is one
 * character of two UTF-16 units), so that '?' never splits one.
 */
#ifndef ZEP_WILDCARD_H
#define ZEP_WILDCARD_H

#include <cstddef>
#include <string_view>

namespace zep
{

template <class Char, class UnitsAt>
bool wildcardMatch(std::basic_string_view<Char> pattern,
                   std::basic_string_view<Char> name, UnitsAt unitsAt)
{
  size_t p = 0, n = 0;
  size_t star = std::basic_string_view<Char>::npos, resume = 0;
  while (n < name.size())
  {
    if (p < pattern.size() && pattern[p] == Char('*'))
    {
      star = p++;
      resume = n;
    }
    else if (p < pattern.size() && pattern[p] == Char('?'))
    {
      ++p;
      n += unitsAt(name, n);
    }
    else if (p < pattern.size() && pattern[p] == name[n])
    {
      ++p;
      ++n;
    }
    else if (star != std::basic_string_view<Char>::npos)
    {
      // Let the last star take one more character and try again from there.
      p = star + 1;
      resume += unitsAt(name, resume);
      n = resume;
    }
    else
      return false;
  }
  while (p < pattern.size() && pattern[p] == Char('*'))
    ++p;
  return p == pattern.size();
}

} // namespace zep

#endif
