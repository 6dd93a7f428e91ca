/*
 * windows_names.h - the names Windows does not keep as the name of a file of
 * their own, shared by the runtime (its Win32 directory reader and file
 * writer, UTF-16) and every system's tools (UTF-8), so that a library filled
 * on one system for readers on Windows meets the same rule as the readers.
 *
 * Windows cuts trailing dots and blanks from each path component before it
 * looks the file up, opens a device wherever a device name (CON, NUL, COM1
 * ... with any extension, blanks before the dot ignored) stands in a path,
 * and refuses the characters <>:"|?* and control characters in names. Char
 * is the system's code unit: char for UTF-8, wchar_t for UTF-16.
 */
#ifndef ZEP_WINDOWS_NAMES_H
#define ZEP_WINDOWS_NAMES_H

#include <string_view>
#include <type_traits>

namespace zep
{

enum class WindowsNameProblem
{
  none,
  trailingDot,
  trailingBlank,
  device,
  forbiddenCharacter
};

// Whether text is name (upper-case ASCII) with ASCII letters in any case.
template <class Char>
bool equalsIgnoringCase(std::basic_string_view<Char> text, const char *name)
{
  size_t i = 0;
  for (; name[i]; ++i)
  {
    if (i >= text.size())
      return false;
    Char c = text[i];
    if (c >= Char('a') && c <= Char('z'))
      c = Char(c - Char('a') + Char('A'));
    if (c != Char(name[i]))
      return false;
  }
  return i == text.size();
}

// Whether the component (before its first dot, blanks at its end ignored)
// is a device name.
template <class Char> bool windowsDeviceName(std::basic_string_view<Char> component)
{
  std::basic_string_view<Char> base = component.substr(0, component.find(Char('.')));
  while (!base.empty() && base.back() == Char(' '))
    base.remove_suffix(1);
  for (const char *name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equalsIgnoringCase(base, name))
      return true;
  if (base.size() < 4 || !(equalsIgnoringCase(base.substr(0, 3), "COM") ||
                           equalsIgnoringCase(base.substr(0, 3), "LPT")))
    return false;
  // COM and LPT count with one digit 1-9 or a superscript 1, 2 or 3
  // (U+00B9, U+00B2, U+00B3: one UTF-16 unit, two UTF-8 bytes).
  const std::basic_string_view<Char> digit = base.substr(3);
  if (digit.size() == 1 && digit[0] >= Char('1') && digit[0] <= Char('9'))
    return true;
  if constexpr (sizeof(Char) == 1)
  {
    const auto unit = [&digit](size_t i) { return static_cast<unsigned char>(digit[i]); };
    return digit.size() == 2 && unit(0) == 0xC2 &&
           (unit(1) == 0xB9 || unit(1) == 0xB2 || unit(1) == 0xB3);
  }
  else
    return digit.size() == 1 &&
           (digit[0] == Char(0xB9) || digit[0] == Char(0xB2) || digit[0] == Char(0xB3));
}

// What Windows would make of one path component; "." and ".." are no file
// names and have none of these problems.
template <class Char>
WindowsNameProblem windowsNameProblem(std::basic_string_view<Char> component)
{
  if (component.empty() || (component.size() == 1 && component[0] == Char('.')) ||
      (component.size() == 2 && component[0] == Char('.') && component[1] == Char('.')))
    return WindowsNameProblem::none;
  for (const Char c : component)
    if (static_cast<std::make_unsigned_t<Char>>(c) < 0x20 || c == Char('<') ||
        c == Char('>') || c == Char(':') || c == Char('"') || c == Char('|') ||
        c == Char('?') || c == Char('*'))
      return WindowsNameProblem::forbiddenCharacter;
  if (component.back() == Char('.'))
    return WindowsNameProblem::trailingDot;
  if (component.back() == Char(' '))
    return WindowsNameProblem::trailingBlank;
  if (windowsDeviceName(component))
    return WindowsNameProblem::device;
  return WindowsNameProblem::none;
}

} // namespace zep

#endif
