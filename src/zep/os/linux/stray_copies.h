// Copies that no store will ever finish, on Linux: a store killed outright
// (SIGKILL, a crash, a power cut) leaves its copy beside the library, under
// ".<library>.tarvek-XXXXXX". The next store of that library removes them.
//
// A copy is held by a live process as long as that process holds a shared
// lock on the copy's directory, which every store takes before it creates
// its copy and keeps until the copy's name is settled. A store that can
// lock the directory exclusively knows that no other store is running
// there, so every copy of its library in it is a stray.
#ifndef ZEP_OS_LINUX_STRAY_COPIES_H
#define ZEP_OS_LINUX_STRAY_COPIES_H

#include <string>

namespace zep::os
{
// Opens directory, removes the strays whose names begin with copyPrefix
// (".<library>.tarvek-") when no other store holds the directory, and
// takes the shared lock. Returns the descriptor that holds the lock, to be
// closed once the copy's name is settled, or -1 when the directory cannot
// be locked (then nothing is removed, and the store goes on).
int holdCopyDirectory(const std::string &directory, const std::string &copyPrefix);
} // namespace zep::os

#endif
