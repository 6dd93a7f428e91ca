/* Starts the program named first with a command line whose path-list word
 * holds an unpaired surrogate (U+D800), as a Windows parent can, and exits
 * with its status. The child's output goes to this program's streams. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
  wchar_t line[2048];
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  DWORD status = 0;
  if (argc != 2)
    return 2;
  swprintf(line, 2048, L"\"%ls\" -d m\\bad%lc.msb", argv[1], (wchar_t)0xD800);
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessW(argv[1], line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
  {
    fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
    return 3;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &status);
  return (int)status;
}
