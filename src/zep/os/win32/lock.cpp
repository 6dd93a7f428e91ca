// The runtime's shared locks on Windows (lock.h): slim reader/writer locks,
// taken exclusively, initialised statically.
#include "lock.h"

#include <windows.h>

namespace
{
SRWLOCK locks[int(zep::SharedLock::count)] = {SRWLOCK_INIT, SRWLOCK_INIT};
} // namespace

namespace zep
{
void lockTake(SharedLock which) { AcquireSRWLockExclusive(&locks[int(which)]); }
void lockGive(SharedLock which) { ReleaseSRWLockExclusive(&locks[int(which)]); }
} // namespace zep
