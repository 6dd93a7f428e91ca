// Running this program again as a child process (slzrunself), on Windows:
// CreateProcess of the program's own file with the arguments quoted as the
// C runtime splits them, then the wait for its exit code, at most the limit.
// An exit code in the range of exception codes (0xC0000000 and up) is a crash.
#include "wide.h"

#include <cstdio>
#include <string>

namespace
{

// One argument for a command line, quoted so that the C runtime's split
// gives it back unchanged.
void appendQuoted(std::wstring *line, const std::wstring &arg)
{
  if (!line->empty())
    *line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
  {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg)
  {
    if (c == L'\\')
    {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(2 * backslashes, L'\\');
  *line += L'"';
}

// This program's own file, or false with ctx filled.
bool ownProgram(std::wstring *program, OsErrorContext *ctx)
{
  program->assign(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, program->data(), DWORD(program->size()));
  if (length == 0 || length >= program->size())
  {
    zep::fillWin32Error(ctx, ZEP_PROCESS_FAILED, "cannot start a process",
                        "GetModuleFileNameW", "", GetLastError());
    return false;
  }
  program->resize(length);
  return true;
}

// The command line of the arguments, or false with ctx filled for one
// without a wide form.
bool commandLine(const char *const *args, std::wstring *line, OsErrorContext *ctx)
{
  for (const char *const *a = args; *a; ++a)
  {
    std::wstring wide;
    DWORD error = 0;
    if (!zep::toWide(*a, &wide, &error))
    {
      zep::fillWin32Error(ctx, ZEP_PROCESS_FAILED, "cannot start a process",
                          "CreateProcessW", *a, error);
      return false;
    }
    appendQuoted(line, wide);
  }
  return true;
}

// Starts the program on this process's standard streams, or false with ctx
// filled.
bool startChild(const std::wstring &program, std::wstring &line,
                PROCESS_INFORMATION *child, OsErrorContext *ctx)
{
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // No error box for a crash of the child: it is reported, not shown.
  const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &start, child);
  const DWORD error = GetLastError();
  SetErrorMode(mode);
  if (started)
    return true;
  zep::fillWin32Error(ctx, ZEP_PROCESS_FAILED, "cannot start a process", "CreateProcessW",
                      "", error);
  return false;
}

} // namespace

ZEP_API sb4 slzrunself(const char *const *args, ub4 limitSeconds, sword *status,
                       ub4 *crash, OsErrorContext *ctx)
{
  std::fflush(nullptr);
  std::wstring program, line;
  PROCESS_INFORMATION child = {};
  if (!ownProgram(&program, ctx) || !commandLine(args, &line, ctx) ||
      !startChild(program, line, &child, ctx))
    return -1;
  DWORD code = 0;
  const DWORD limit = limitSeconds ? DWORD(limitSeconds) * 1000 : INFINITE;
  if (WaitForSingleObject(child.hProcess, limit) == WAIT_TIMEOUT)
  {
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    *status = -1;
    *crash = 0;
    return 1;
  }
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  if (code >= 0xC0000000u)
  {
    *status = -1;
    *crash = ub4(code);
  }
  else
  {
    *status = sword(code);
    *crash = 0;
  }
  return 0;
}
