// Names that Windows does not take as file names. A component that is a
// device name (CON, NUL, COM1 ... with any extension and trailing blanks)
// opens the device wherever it stands in a path, and trailing dots and
// blanks are cut from every component before the file is looked for: such
// a name never reaches the file a directory listing shows under it. The
// reader refuses these names rather than list what it cannot open.
#include "win32/wide.h"

namespace
{
std::wstring upper(std::wstring text)
{
  for (wchar_t &c : text)
    if (c >= L'a' && c <= L'z')
      c = wchar_t(c - L'a' + L'A');
  return text;
}

bool isDevice(const std::wstring &component)
{
  // The device is the part before the first dot, blanks at its end ignored.
  std::wstring base = component.substr(0, component.find(L'.'));
  while (!base.empty() && base.back() == L' ')
    base.pop_back();
  base = upper(base);
  if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" ||
      base == L"CONIN$" || base == L"CONOUT$")
    return true;
  if (base.size() != 4 || (base.compare(0, 3, L"COM") != 0 && base.compare(0, 3, L"LPT") != 0))
    return false;
  // COM1-COM9, LPT1-LPT9 and the superscript digits Windows also takes.
  const wchar_t d = base[3];
  return (d >= L'1' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
}
} // namespace

namespace zep
{

bool reservedComponent(const std::wstring &component)
{
  if (component.empty() || component == L"." || component == L"..")
    return false;
  const wchar_t last = component.back();
  return last == L'.' || last == L' ' || isDevice(component);
}

bool reservedInPath(const std::wstring &path, std::wstring *component)
{
  size_t at = 0;
  // The \\?\ and \\.\ prefixes and a drive are no file names.
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
    at = 4;
  if (path.size() >= at + 2 && path[at + 1] == L':')
    at += 2;
  while (at <= path.size())
  {
    size_t end = path.find_first_of(L"\\/", at);
    if (end == std::wstring::npos)
      end = path.size();
    const std::wstring part = path.substr(at, end - at);
    if (reservedComponent(part))
    {
      *component = part;
      return true;
    }
    at = end + 1;
  }
  return false;
}

} // namespace zep
