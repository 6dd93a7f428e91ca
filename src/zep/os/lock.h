/*
 * lock.h - the locks over the runtime's records that every thread shares
 * (the current library of the zepData calls, the modules whose
 * initialisation has run). Each is ready before any code runs and is never
 * destroyed, so a call from a constructor or after exit still finds it. One
 * implementation per platform (linux/lock.cpp, win32/lock.cpp).
 */
#ifndef ZEP_LOCK_H
#define ZEP_LOCK_H

namespace zep
{

enum class SharedLock
{
  currentLibrary, // vfs.cpp: the library opened last, lfvinit's state
  initialised,    // library.cpp: the modules whose Init has run
  count
};

void lockTake(SharedLock which);
void lockGive(SharedLock which);

// Holds a lock for a scope.
struct LockHold
{
  SharedLock which;
  explicit LockHold(SharedLock lock) : which(lock) { lockTake(which); }
  ~LockHold() { lockGive(which); }
  LockHold(const LockHold &) = delete;
  LockHold &operator=(const LockHold &) = delete;
};

} // namespace zep

#endif
