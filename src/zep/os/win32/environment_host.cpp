// Environment variables, host information and the process's command line of
// the ZEP runtime library on Win32. Values cross the API in UTF-16 and reach
// the tool in UTF-8.
#include "os.h"
#include "win32/wide.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <string>
#include <vector>

namespace
{
std::string osRelease()
{
  // GetVersionEx answers with the version in the program's manifest, not
  // the system's; the kernel's own call does not.
  using RtlGetVersionFn = LONG(WINAPI *)(OSVERSIONINFOW *);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                         reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  OSVERSIONINFOW info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  if (!get || get(&info) != 0)
    return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu", info.dwMajorVersion,
                info.dwMinorVersion, info.dwBuildNumber);
  return text;
}

std::string machine()
{
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture)
  {
  case PROCESSOR_ARCHITECTURE_AMD64:
    return "AMD64";
  case PROCESSOR_ARCHITECTURE_ARM64:
    return "ARM64";
  case PROCESSOR_ARCHITECTURE_INTEL:
    return "x86";
  default:
    return "unknown";
  }
}

std::string nodeName()
{
  wchar_t name[256];
  DWORD length = 256;
  std::string text;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length) ||
      !zep::toUtf8(name, length, &text))
    return "unknown";
  return text;
}

std::vector<std::string> utf8Arguments;
std::vector<char *> utf8Argv;
UINT savedConsoleCodePage = 0;

void restoreConsoleCodePage() { SetConsoleOutputCP(savedConsoleCodePage); }
} // namespace

namespace zep
{
bool setEnvironmentValue(const char *name, const char *value)
{
  std::wstring key;
  std::wstring text;
  DWORD error = 0;
  return toWide(name, &key, &error) && toWide(value, &text, &error) &&
         SetEnvironmentVariableW(key.c_str(), text.c_str()) != 0;
}

bool environmentValue(const char *name, std::string *value)
{
  std::wstring key;
  DWORD error = 0;
  if (!toWide(name, &key, &error))
    return false;
  std::wstring text(256, L'\0');
  for (;;)
  {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(key.c_str(), text.data(), DWORD(text.size()));
    if (n == 0)
    {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return false;
      value->clear(); // set, but empty
      return true;
    }
    if (n < text.size())
    {
      text.resize(n);
      break;
    }
    text.resize(n);
  }
  // A home on a drive without its root ("D:", "D:velmar") is relative to
  // that drive's current directory, which a path joined to it with a
  // separator would lose ("D:" + "\\velcore" is D's root): it is taken as
  // the full path it stands for.
  if (text.size() >= 2 && text[1] == L':' &&
      (text.size() == 2 || (text[2] != L'\\' && text[2] != L'/')) &&
      std::wcscmp(key.c_str(), L"" ZEP_HOME_VARIABLE) == 0)
  {
    // Left as it is when that fails: the look-up then reports the file
    // missing.
    std::wstring full;
    if (fullPath(text, &full, &error))
      text = full;
  }
  return toUtf8(text.data(), text.size(), value);
}
} // namespace zep

bool zep::os::describeHost(Host *host)
{
  *host = {"Windows_NT", osRelease(), machine(), nodeName()};
  return true;
}

const char *zep::programName()
{
  // The program's file name without its directory and without ".exe", as
  // Windows tools name themselves in their messages.
  static std::string name;
  if (name.empty())
  {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, n > 0 && n < MAX_PATH ? n : 0);
    const size_t sep = text.find_last_of(L"\\/");
    if (sep != std::wstring::npos)
      text.erase(0, sep + 1);
    if (text.size() > 4 && _wcsicmp(text.c_str() + text.size() - 4, L".exe") == 0)
      text.resize(text.size() - 4);
    if (text.empty() || !toUtf8(text.data(), text.size(), &name))
      name = "zep";
  }
  return name.c_str();
}

extern "C" {

sword slzinit(int *argc, char ***argv)
{
  // The tool's output is the same bytes on every platform: no CR is added
  // before a line end, and a redirected generated source is plain LF text.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Names are UTF-8 inside the tool; a console shows them as such.
  const UINT page = GetConsoleOutputCP();
  if (page != 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
  {
    savedConsoleCodePage = page;
    std::atexit(restoreConsoleCodePage);
  }

  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide)
    return -1;
  utf8Arguments.assign(size_t(count), std::string());
  bool ok = true;
  for (int i = 0; i < count; ++i)
    ok = zep::toUtf8(wide[i], std::wcslen(wide[i]), &utf8Arguments[size_t(i)]) && ok;
  LocalFree(wide);
  if (!ok)
    return -1;
  utf8Argv.clear();
  for (std::string &a : utf8Arguments)
    utf8Argv.push_back(a.data());
  utf8Argv.push_back(nullptr);
  *argc = count;
  *argv = utf8Argv.data();
  return 0;
}

} // extern "C"
