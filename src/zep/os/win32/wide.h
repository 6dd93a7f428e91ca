/*
 * wide.h - the Win32 runtime's bridge between the tool's UTF-8 paths and the
 * wide (UTF-16) strings of the Win32 API. Both directions refuse text that
 * has no form on the other side (invalid UTF-8, an unpaired surrogate), so a
 * name is never changed or dropped on the way. Long absolute paths get the
 * \\?\ prefix that lifts the MAX_PATH limit.
 */
#ifndef ZEP_WIN32_WIDE_H
#define ZEP_WIN32_WIDE_H

#include "internal.h"

#include <string>
#include <windows.h>

namespace zep
{
// UTF-8 to UTF-16; false (with *error a Win32 error value) for invalid text.
bool toWide(const char *text, std::wstring *out, DWORD *error);
// UTF-16 to UTF-8; false when the text holds an unpaired surrogate.
bool toUtf8(const wchar_t *text, size_t length, std::string *out);
// UTF-8 for messages: an unpaired surrogate is written as \uXXXX.
std::string printable(const wchar_t *text, size_t length);

// A path for the Win32 file API: UTF-16, '/' taken as '\', and made absolute
// with the \\?\ prefix when it is too long for the API's plain form.
bool widePath(const char *path, std::wstring *out, DWORD *error);

// Fills ctx for a failed Win32 call; the OS error value is the Win32 one.
void fillWin32Error(OsErrorContext *ctx, sb4 code, const char *text, const char *call,
                    const char *path, DWORD error);

// A path component that Windows takes for something else than the file a
// listing shows: a device name (CON, NUL, COM1 ...; any extension, blanks
// before it) or a name ending in a dot or a blank. "." and ".." are not.
bool reservedComponent(const std::wstring &component);
// The first such component of a path, when there is one.
bool reservedInPath(const std::wstring &path, std::wstring *component);

// The full path of path (GetFullPathNameW, whatever its length); false
// with *error otherwise.
bool fullPath(const std::wstring &path, std::wstring *full, DWORD *error);

// Writes all of count bytes at the handle's position; false with *error
// otherwise.
bool writeAll(HANDLE handle, const char *data, size_t count, DWORD *error);

// What an open handle is, one of SLF_KIND_...
sword handleKind(HANDLE handle);

// True for a pipe's name (\\.\pipe\ or \\?\pipe\): opening one takes
// an instance from its server, or waits for one.
bool isPipeName(const std::wstring &path);
} // namespace zep

#endif
