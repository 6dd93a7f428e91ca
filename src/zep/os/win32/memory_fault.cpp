// A memory fault reported and turned into status 1, on Windows: a file that
// a process has mapped can be cut short by another program (where sharing
// allows it), and a read of a page that is no longer there raises an
// in-page error (or an access violation).
#include "os.h"

#include <cstring>
#include <windows.h>

namespace
{
char faultMessage[1024];
DWORD faultLength = 0;

LONG WINAPI onFault(EXCEPTION_POINTERS *info)
{
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), faultMessage, faultLength, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_CONTINUE_SEARCH;
}
} // namespace

void zep::os::exitOnMemoryFault(const char *message)
{
  size_t length = std::strlen(message);
  if (length > sizeof faultMessage - 3)
    length = sizeof faultMessage - 3;
  std::memcpy(faultMessage, message, length);
  faultMessage[length++] = '\r';
  faultMessage[length++] = '\n';
  faultLength = DWORD(length);
  SetUnhandledExceptionFilter(onFault);
}
