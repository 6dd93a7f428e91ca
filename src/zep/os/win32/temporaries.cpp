// Temporaries removed when the console stops the process. A temporary is
// created with delete sharing, so the console's handler (on a thread of its
// own) can remove it while the writing thread still holds it open: the name
// goes at once or when that handle closes, as the process ends.
#include "win32/temporaries.h"

#include <algorithm>
#include <vector>
#include <windows.h>

namespace
{
SRWLOCK lock = SRWLOCK_INIT;
std::vector<std::wstring> temporaries; // under lock
bool handlerSet = false;               // under lock

BOOL WINAPI onConsoleControl(DWORD)
{
  AcquireSRWLockExclusive(&lock);
  for (const std::wstring &path : temporaries)
    DeleteFileW(path.c_str());
  temporaries.clear();
  ReleaseSRWLockExclusive(&lock);
  return FALSE; // the process then ends as it would have without us
}
} // namespace

void zep::watchTemporary(const std::wstring &path)
{
  AcquireSRWLockExclusive(&lock);
  if (!handlerSet)
    handlerSet = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
  temporaries.push_back(path);
  ReleaseSRWLockExclusive(&lock);
}

void zep::unwatchTemporary(const std::wstring &path)
{
  AcquireSRWLockExclusive(&lock);
  temporaries.erase(std::remove(temporaries.begin(), temporaries.end(), path),
                    temporaries.end());
  ReleaseSRWLockExclusive(&lock);
}
