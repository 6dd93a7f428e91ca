/*
 * beside.h - the files a Win32 store keeps beside the library it replaces
 * (win32/replace.cpp): its copy and placeholders under fresh hidden names,
 * the original set aside while a process has it loaded together with the
 * record of that, the restore of an original a killed store left set aside,
 * and the removal of what earlier stores left.
 *
 * A store that sets the library aside first writes a record beside it
 * (".<name>.tarvek-old-XXXXXX.id": the time and the identity, volume serial
 * number and file index, of the file it is about to rename), then renames
 * the library to ".<name>.tarvek-old-XXXXXX". A restore takes only a file
 * whose identity a record holds, the most recently recorded first; a file
 * that merely carries such a name is never restored, and never deleted.
 */
#ifndef ZEP_WIN32_BESIDE_H
#define ZEP_WIN32_BESIDE_H

#include "os.h"

#include <string>
#include <vector>
#include <windows.h>

namespace zep::os
{
// The directory of a path ("." for a bare name) and its last component.
std::wstring directoryOf(const std::wstring &path);
std::wstring nameOf(const std::wstring &path);

// Creates a new, empty file dir\.<name>.<tag>-XXXXXX that nobody else has,
// and gives its path; INVALID_HANDLE_VALUE with error otherwise.
HANDLE createBeside(const std::wstring &target, const wchar_t *tag, DWORD access,
                    DWORD share, std::wstring *made, DWORD *error);

// Renames the file open as h, with DELETE access, to `to`. With posix, the
// rename replaces `to` even while others have it open or mapped, as far as
// the system has such a rename (Windows 10 1709 on; wine 8 has none).
bool renameHandle(HANDLE h, const std::wstring &to, bool posix, DWORD *error,
                  bool replace = true);

// The identity of the file open as h (os.h's handleIdentity, for a Win32
// handle whose failure needs no code).
inline bool handleIdentity(HANDLE h, FileIdentity *identity)
{
  ub4 error = 0;
  return handleIdentity(reinterpret_cast<Handle>(h), identity, &error);
}

// Whether two identities are known and of the same file.
bool sameFile(const FileIdentity &a, const FileIdentity &b);

// A place to set the library aside: the empty placeholder at the set-aside
// name and the record, which already holds identity.
struct SetAside
{
  std::wstring aside;
  std::wstring record;
};
// Makes both for target; false with error when either cannot be made
// (nothing is left then).
bool reserveSetAside(const std::wstring &target, const FileIdentity &identity,
                     SetAside *place, DWORD *error);
// The set-aside file and its record are no longer needed: the original is
// back in its place, or the copy took it and the original is gone.
void dropRecord(const SetAside &place);

// When path does not exist and a store left the library set aside beside
// it (and recorded so), moves the most recently recorded one back; true
// when it did. Files under a set-aside name that no record holds are left
// as they are, their names in *left (may be null).
bool restoreSetAside(const std::wstring &path, std::vector<std::wstring> *left);

// Deletes what killed or finished stores left beside the library: copies,
// originals deleted later, and, while the library is in place, originals
// set aside with their records. Files still in use refuse and stay for a
// later store; files under a set-aside name that no record holds stay.
void removeLeftovers(const std::wstring &target);

// A loading open holds the library without delete sharing from its check
// until the load returns, and a store's rename aside holds it for a moment:
// an open or a rename that meets either is tried again for this long.
constexpr int busyTries = 100;
constexpr DWORD busyPause = 20; // ms
} // namespace zep::os

#endif
