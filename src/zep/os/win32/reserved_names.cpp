// Names that Windows does not take as file names. A component that is a
// device name (CON, NUL, COM1 ... with any extension and trailing blanks)
// opens the device wherever it stands in a path, and trailing dots and
// blanks are cut from every component before the file is looked for: such
// a name never reaches the file a directory listing shows under it. The
// reader refuses these names rather than list what it cannot open.
#include "win32/wide.h"
#include "windows_names.h"

namespace zep
{

bool reservedComponent(const std::wstring &component)
{
  if (component.empty() || component == L"." || component == L"..")
    return false;
  const wchar_t last = component.back();
  return last == L'.' || last == L' ' || windowsDeviceName(std::wstring_view(component));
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
