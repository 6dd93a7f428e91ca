// The temporary files a whole-file write makes below a held directory, on
// Windows: each is noted while it exists, so that Ctrl+C, Ctrl+Break or the
// console being closed removes it, as the stop signals do on POSIX. The
// store's own copies are looked after by replace.cpp.
#ifndef ZEP_OS_WIN32_TEMPORARIES_H
#define ZEP_OS_WIN32_TEMPORARIES_H

#include <string>

namespace zep
{
// Notes path (absolute) as a temporary to remove if the console stops us.
void watchTemporary(const std::wstring &path);

// path is gone, renamed to its own name or removed: no longer ours to remove.
void unwatchTemporary(const std::wstring &path);
} // namespace zep

#endif
