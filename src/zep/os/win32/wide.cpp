// UTF-8 and UTF-16 conversions and Win32 path forms of the ZEP runtime.
#include "win32/wide.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace zep
{

bool toWide(const char *text, std::wstring *out, DWORD *error)
{
  out->clear();
  const int length = int(std::strlen(text));
  if (length == 0)
    return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (n <= 0)
  {
    *error = GetLastError();
    return false;
  }
  out->resize(size_t(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, out->data(), n);
  return true;
}

bool toUtf8(const wchar_t *text, size_t length, std::string *out)
{
  out->clear();
  if (length == 0)
    return true;
  // WC_ERR_INVALID_CHARS makes an unpaired surrogate an error rather than a
  // silent U+FFFD, which would name a different file.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, int(length), nullptr,
                              0, nullptr, nullptr);
  if (n <= 0)
    return false;
  out->resize(size_t(n));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, int(length), out->data(), n,
                      nullptr, nullptr);
  return true;
}

std::string printable(const wchar_t *text, size_t length)
{
  std::string result;
  for (size_t i = 0; i < length; ++i)
  {
    const wchar_t c = text[i];
    size_t units = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF)
      units = 2;
    std::string part;
    if (toUtf8(text + i, units, &part))
      result += part;
    else
    {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(c));
      result += escape;
    }
    i += units - 1;
  }
  return result;
}

bool widePath(const char *path, std::wstring *out, DWORD *error)
{
  if (!toWide(path, out, error))
    return false;
  for (wchar_t &c : *out)
    if (c == L'/')
      c = L'\\';
  // Already in the \\?\ form, or a device (\\.\): taken as it stands.
  if (out->empty() || out->rfind(L"\\\\?\\", 0) == 0 || out->rfind(L"\\\\.\\", 0) == 0)
    return true;
  // The plain form of a path is limited to MAX_PATH characters once made
  // absolute (MAX_PATH - 12 for a directory); past that only the \\?\ form
  // of the full path reaches the file.
  DWORD n = GetFullPathNameW(out->c_str(), 0, nullptr, nullptr);
  if (n == 0)
  {
    *error = GetLastError();
    return false;
  }
  if (n < MAX_PATH - 12)
    return true;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(out->c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0)
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  else
    *out = L"\\\\?\\" + full;
  return true;
}

bool fullPath(const std::wstring &path, std::wstring *full, DWORD *error)
{
  full->assign(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), DWORD(full->size()), full->data(), nullptr);
  if (n >= full->size())
  {
    full->resize(n + 1);
    n = GetFullPathNameW(path.c_str(), DWORD(full->size()), full->data(), nullptr);
  }
  if (n == 0 || n >= full->size())
  {
    *error = n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  full->resize(n);
  return true;
}

void fillWin32Error(OsErrorContext *ctx, sb4 code, const char *text, const char *call,
                    const char *path, DWORD error)
{
  fillError(ctx, code, text, call, path, int(error));
}

} // namespace zep

bool zep::isPipeName(const std::wstring &path)
{
  for (const wchar_t *prefix : {L"\\\\.\\pipe\\", L"\\\\?\\pipe\\"})
    if (_wcsnicmp(path.c_str(), prefix, wcslen(prefix)) == 0)
      return true;
  return false;
}
