// The runtime's shared locks on Linux (lock.h): mutexes initialised
// statically.
#include "lock.h"

#include <pthread.h>

namespace
{
pthread_mutex_t locks[int(zep::SharedLock::count)] = {PTHREAD_MUTEX_INITIALIZER,
                                                      PTHREAD_MUTEX_INITIALIZER};
} // namespace

namespace zep
{
void lockTake(SharedLock which) { pthread_mutex_lock(&locks[int(which)]); }
void lockGive(SharedLock which) { pthread_mutex_unlock(&locks[int(which)]); }
} // namespace zep
