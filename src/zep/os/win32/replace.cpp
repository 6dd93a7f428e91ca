// Replacing a file whole on Win32 (replace.cpp keeps the pending copies): a
// copy beside it is changed, flushed to disk and renamed over it, so a
// reader sees the old file or the new one and never a mix. The rename with
// POSIX semantics replaces even a library that a process has loaded, where
// the system has it.
//
// Otherwise Windows lets nobody overwrite or delete a DLL that a process has
// loaded, but it lets it be renamed. When the rename over such a library is
// refused, the loaded file is renamed aside (".<name>.tarvek-old-XXXXXX" in
// the same directory, hidden, after a record of its identity: beside.h) and
// the copy takes its name at once. Between those two renames the name is
// free; a store killed there leaves the original set aside, and the next
// store on that path moves it back (restoreSetAside); no reader and no
// loading open does. Once the copy has the name, the original is deleted,
// or, while it is still loaded, renamed ".<name>.tarvek-gone-XXXXXX" for a
// later store to delete.
//
// A copy is held open for its whole life by a handle that lets nobody else
// delete or rename it, which is how a later store tells a copy in use from
// one a killed store left: it deletes every tarvek file beside the library
// that it can, and the files in use refuse.
//
// A copy that is neither committed nor abandoned is removed when the process
// ends through exit, or by Ctrl+C, Ctrl+Break or the console being closed.
//
// The library's identity (volume serial number and file index) is noted when
// it is copied. Should the name hold another file just before the copy takes
// it, or none, another build has put its library there meanwhile: that file
// is newer than the copy, so it stays, and the commit says so (SLF_REPLACE_SUPERSEDED).
#include "os.h"
#include "win32/beside.h"
#include "win32/wide.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

// A copy that is not yet committed: what the commit needs to know.
struct zep::os::CopyRecord
{
  std::wstring copy;                    // the new file
  std::wstring target;                  // the original, links resolved
  HANDLE holder = INVALID_HANDLE_VALUE; // keeps the copy ours (see above)
  DWORD attributes = 0;                 // the original's, for the copy
  FileIdentity identity;                // the original's when copied
  HANDLE from = INVALID_HANDLE_VALUE;   // the original, open until it is copied
  sb8 size = 0;
  // A copy made from another file for a target that did not exist: nothing
  // to check it against, nothing to replace.
  bool targetExisted = true;
};

namespace
{
using Pending = zep::os::CopyRecord;
using zep::os::directoryOf;
using zep::os::busyPause;
using zep::os::busyTries;
using zep::os::renameHandle;

// The console's control handler runs on a thread of its own.
SRWLOCK pendingLock = SRWLOCK_INIT;

BOOL WINAPI onConsoleControl(DWORD)
{
  zep::removeUnfinishedReplacements();
  return FALSE; // the process then ends as it would have without us
}

void fail(OsErrorContext *ctx, const char *text, const std::string &path, DWORD error)
{
  zep::fillWin32Error(ctx, ZEP_REPLACE_FAILED, text, "SlfReplace", path.c_str(), error);
}

std::string shown(const std::wstring &path)
{
  // The \\?\ form is for the API; messages name the path as users write it.
  const bool prefixed = path.rfind(L"\\\\?\\", 0) == 0;
  const bool unc = path.rfind(L"\\\\?\\UNC\\", 0) == 0;
  std::wstring plain = unc ? L"\\\\" + path.substr(8) : prefixed ? path.substr(4) : path;
  return zep::printable(plain.data(), plain.size());
}

// The commit failed with the copy still pending: it is hidden again, as
// an unfinished copy is, and ctx says why.
sb4 refuseCommit(const Pending &p, OsErrorContext *ctx, const char *text, DWORD error,
                 sb4 result = -1)
{
  SetFileAttributesW(p.copy.c_str(), FILE_ATTRIBUTE_HIDDEN);
  fail(ctx, text, shown(p.target), error);
  return result;
}

bool deleteHandle(HANDLE h)
{
  FILE_DISPOSITION_INFO info = {TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

bool seekBoth(HANDLE from, HANDLE to, sb8 at, DWORD *error)
{
  LARGE_INTEGER where;
  where.QuadPart = at;
  if (SetFilePointerEx(from, where, nullptr, FILE_BEGIN) &&
      SetFilePointerEx(to, where, nullptr, FILE_BEGIN))
    return true;
  *error = GetLastError();
  return false;
}

// Copies [begin, end) of from to the same place in to.
bool copyRange(HANDLE from, HANDLE to, sb8 begin, sb8 end, DWORD *error)
{
  if (!seekBoth(from, to, begin, error))
    return false;
  std::vector<char> block(1 << 20);
  for (sb8 left = end - begin; left > 0;)
  {
    DWORD got = 0;
    const DWORD want = left < sb8(block.size()) ? DWORD(left) : DWORD(block.size());
    if (!ReadFile(from, block.data(), want, &got, nullptr))
    {
      *error = GetLastError();
      return false;
    }
    if (got == 0)
      return true; // the file shrank meanwhile: the rest stays zeros
    left -= got;
    if (!zep::writeAll(to, block.data(), got, error))
      return false;
  }
  return true;
}

// A copy of from, size bytes, except for the hole [holeBegin, holeEnd),
// which the caller writes itself: it reads as zeros.
bool copyContents(HANDLE from, HANDLE to, sb8 size, sb8 holeBegin, sb8 holeEnd,
                  DWORD *error)
{
  holeBegin = holeBegin < 0 ? 0 : holeBegin > size ? size : holeBegin;
  holeEnd = holeEnd < holeBegin ? holeBegin : holeEnd > size ? size : holeEnd;
  if (!copyRange(from, to, 0, holeBegin, error) ||
      !copyRange(from, to, holeEnd, size, error))
    return false;
  LARGE_INTEGER where;
  where.QuadPart = size;
  if (!SetFilePointerEx(to, where, nullptr, FILE_BEGIN) || !SetEndOfFile(to))
  {
    *error = GetLastError();
    return false;
  }
  return true;
}

// Where a handle's file really is, links resolved, in the \\?\ form.
bool finalPath(HANDLE h, std::wstring *path, DWORD *error)
{
  std::wstring text(MAX_PATH, L'\0');
  for (;;)
  {
    DWORD n = GetFinalPathNameByHandleW(h, text.data(), DWORD(text.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
    {
      *error = GetLastError();
      return false;
    }
    if (n < text.size())
    {
      text.resize(n);
      *path = text;
      return true;
    }
    text.resize(n + 1);
  }
}

// True when path still names the file that was copied. The name is opened
// for its attributes alone, sharing everything, so no reader or writer is
// disturbed, and a link planted there is taken as itself, not followed.
bool stillTheOriginal(const Pending &p)
{
  if (!p.targetExisted)
    return GetFileAttributesW(p.target.c_str()) == INVALID_FILE_ATTRIBUTES &&
           (GetLastError() == ERROR_FILE_NOT_FOUND ||
            GetLastError() == ERROR_PATH_NOT_FOUND);
  HANDLE h = CreateFileW(
      p.target.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  zep::os::FileIdentity now;
  const bool same =
      zep::os::handleIdentity(h, &now) && zep::os::sameFile(now, p.identity);
  CloseHandle(h);
  return same;
}

// The file that path names, opened for access sharing everything; with
// restore, a library that a killed store set aside is put back first.
HANDLE openNamed(const char *path, bool restore, DWORD access, std::wstring *wide,
                 DWORD *error)
{
  if (!zep::widePath(path, wide, error))
    return INVALID_HANDLE_VALUE;
  if (restore)
    zep::os::restoreSetAside(*wide, nullptr);
  HANDLE h = CreateFileW(wide->c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    *error = GetLastError();
  return h;
}
} // namespace

extern "C" sb4 SlfReplaceRestore(const char *path, char *left, size_t limit)
{
  std::wstring wide;
  DWORD error = 0;
  std::vector<std::wstring> unrecorded;
  const bool restored =
      zep::widePath(path, &wide, &error) && zep::os::restoreSetAside(wide, &unrecorded);
  std::string names;
  for (const std::wstring &name : unrecorded)
    names += (names.empty() ? "" : ", ") + shown(name);
  if (left && limit > 0)
    std::snprintf(left, limit, "%s", names.c_str());
  return restored ? 1 : 0;
}

void zep::os::lockCopies() { AcquireSRWLockExclusive(&pendingLock); }
void zep::os::unlockCopies() { ReleaseSRWLockExclusive(&pendingLock); }

bool zep::os::copySharesBlocks(const CopyRecord *) { return false; }

void zep::os::discardCopy(CopyRecord *record, const std::string &copy)
{
  if (record->from != INVALID_HANDLE_VALUE)
    CloseHandle(record->from);
  if (!deleteHandle(record->holder))
    DeleteFileW(record->copy.c_str());
  CloseHandle(record->holder);
  settleCopy(record, copy);
}

void zep::os::settleCopy(CopyRecord *record, const std::string &) { delete record; }

namespace
{
// Where the copy of a file made from another goes: the regular file that
// path names, links resolved, with its identity and attributes in *info, or
// a new name (*existing false). A library a killed store set aside there is
// put back first: the store writes it. 0, or -1 with ctx filled.
sb4 resolveTarget(const char *path, std::wstring *target,
                  BY_HANDLE_FILE_INFORMATION *info, bool *existing, OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  HANDLE h = openNamed(path, true, FILE_READ_ATTRIBUTES, &wide, &error);
  *existing = h != INVALID_HANDLE_VALUE;
  if (!*existing)
  {
    if (error != ERROR_FILE_NOT_FOUND || !zep::fullPath(wide, target, &error))
    {
      fail(ctx, "open failed", path, error);
      return -1;
    }
    return 0;
  }
  const bool read = GetFileInformationByHandle(h, info) != 0;
  error = read ? 0 : GetLastError();
  const bool regular = read && !(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                       GetFileType(h) == FILE_TYPE_DISK;
  const bool named = regular && finalPath(h, target, &error);
  CloseHandle(h);
  if (!read || !named)
  {
    fail(ctx, read ? "open failed" : "stat failed", path, error);
    return -1;
  }
  if (!regular)
  {
    fail(ctx, "not a regular file", path, ERROR_DIRECTORY);
    return -1;
  }
  if (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY)
  {
    fail(ctx, "open failed", path, ERROR_ACCESS_DENIED);
    return -1;
  }
  return 0;
}

// The original opened for its copy, with its identity and attributes in
// *info. Only a store that replaces path itself puts back a library a
// killed store set aside there: a source that another file is made from is
// only read. INVALID_HANDLE_VALUE with ctx filled.
HANDLE openSource(const char *path, bool replacesIt, BY_HANDLE_FILE_INFORMATION *info,
                  OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  HANDLE from = openNamed(path, replacesIt, GENERIC_READ, &wide, &error);
  if (from == INVALID_HANDLE_VALUE)
  {
    fail(ctx, "open failed", path, error);
    return from;
  }
  const char *refused = nullptr;
  if (!GetFileInformationByHandle(from, info))
  {
    error = GetLastError();
    refused = "stat failed";
  }
  else if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
           GetFileType(from) != FILE_TYPE_DISK)
  {
    error = (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_DIRECTORY
                                                                : ERROR_INVALID_FUNCTION;
    refused = "not a regular file";
  }
  // A file made read-only is not to be replaced, whoever runs the store.
  else if (replacesIt && (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY))
  {
    error = ERROR_ACCESS_DENIED;
    refused = "open failed";
  }
  if (!refused)
    return from;
  CloseHandle(from);
  fail(ctx, refused, path, error);
  return INVALID_HANDLE_VALUE;
}

// The record of a new copy beside target, made from the file open as from
// (size bytes); info is the target's when it exists.
Pending *newCopyRecord(const std::wstring &copy, const std::wstring &target,
                       HANDLE holder, HANDLE from, sb8 size,
                       const BY_HANDLE_FILE_INFORMATION &info, bool targetExisted)
{
  auto *p = new Pending;
  p->copy = copy;
  p->target = target;
  p->holder = holder;
  p->attributes = info.dwFileAttributes &
                  (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (!p->attributes)
    p->attributes = FILE_ATTRIBUTE_NORMAL;
  p->identity = {info.dwVolumeSerialNumber,
                 (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                     info.nFileIndexLow,
                 true};
  p->from = from;
  p->size = size;
  p->targetExisted = targetExisted;
  return p;
}
} // namespace

sb4 zep::os::replaceCreate(const char *path, const char *targetPath, size_t,
                           std::string *made, CopyRecord **record, OsErrorContext *ctx)
{
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE from = openSource(path, !targetPath, &info, ctx);
  if (from == INVALID_HANDLE_VALUE)
    return -1;
  const sb8 sourceSize = sb8((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                             info.nFileSizeLow);
  std::wstring target;
  bool targetExisted = true;
  DWORD error = 0;
  if (targetPath ? resolveTarget(targetPath, &target, &info, &targetExisted, ctx) != 0
                 : !finalPath(from, &target, &error))
  {
    CloseHandle(from);
    if (!targetPath)
      fail(ctx, "open failed", path, error);
    return -1;
  }
  removeLeftovers(target);

  // The holder may delete and rename the copy and lets nobody else do so;
  // the writer below, and the tool's own handle later, let it.
  std::wstring copy;
  HANDLE holder =
      createBeside(target, L"tarvek", DELETE | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, &copy, &error);
  if (holder == INVALID_HANDLE_VALUE)
  {
    CloseHandle(from);
    fail(ctx, "create failed", shown(directoryOf(target)), error);
    return -1;
  }
  CopyRecord *p =
      newCopyRecord(copy, target, holder, from, sourceSize, info, targetExisted);
  if (!zep::toUtf8(copy.data(), copy.size(), made))
    *made = shown(copy); // cannot happen: the name came from UTF-8
  static bool hooks = false;
  if (!hooks)
    hooks = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
  notePendingCopy(*made, p);
  *record = p;
  return 0;
}

sb4 zep::os::replaceFill(CopyRecord *p, const std::string &made, sb8 holeOffset,
                         sb8 holeLength, bool cloneOnly, size_t limit,
                         OsErrorContext *ctx)
{
  DWORD error = 0;
  // No clone is made here: a caller that wants one only takes another source.
  if (cloneOnly)
  {
    CloseHandle(p->from);
    p->from = INVALID_HANDLE_VALUE;
    fail(ctx, "copy failed", shown(p->copy), ERROR_NOT_SUPPORTED);
    return -1;
  }
  HANDLE to = CreateFileW(p->copy.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = to != INVALID_HANDLE_VALUE;
  if (!ok)
    error = GetLastError();
  const sb8 holeEnd = holeLength > 0 ? holeOffset + holeLength : holeOffset;
  ok = ok && copyContents(p->from, to, p->size, holeOffset, holeEnd, &error);
  CloseHandle(p->from);
  p->from = INVALID_HANDLE_VALUE;
  if (to != INVALID_HANDLE_VALUE && !CloseHandle(to) && ok)
  {
    error = GetLastError();
    ok = false;
  }
  if (!ok || made.size() + 1 > limit)
  {
    fail(ctx, "copy failed", shown(p->copy), ok ? ERROR_FILENAME_EXCED_RANGE : error);
    return -1;
  }
  return 0;
}

namespace
{
// The copy's contents reach the disk before its name does.
sb4 flushCopy(const Pending &p, const char *newPath, OsErrorContext *ctx)
{
  HANDLE h = CreateFileW(p.copy.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    fail(ctx, "open failed", newPath, GetLastError());
    return -1;
  }
  if (!FlushFileBuffers(h))
  {
    const DWORD error = GetLastError();
    CloseHandle(h);
    fail(ctx, "sync failed", newPath, error);
    return -1;
  }
  CloseHandle(h);
  return 0;
}

// Renames the library aside, trying again for a while when an open that
// lets nobody rename it (a loading open's check) refuses.
bool moveAside(const std::wstring &target, const std::wstring &aside, DWORD *error)
{
  for (int attempt = 0;; ++attempt)
  {
    if (MoveFileExW(target.c_str(), aside.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    *error = GetLastError();
    if (*error != ERROR_SHARING_VIOLATION || attempt + 1 == busyTries)
      return false;
    Sleep(busyPause);
  }
}

// The original, set aside and replaced, is no longer anyone's library:
// deleted now, or, while it is still loaded, renamed so that nothing
// restores it, and deleted by a later store.
void discardOriginal(const Pending &p, const zep::os::SetAside &place)
{
  if (!DeleteFileW(place.aside.c_str()))
  {
    std::wstring gone;
    DWORD error = 0;
    HANDLE placeholder = zep::os::createBeside(
        p.target, L"tarvek-gone", GENERIC_READ | GENERIC_WRITE, 0, &gone, &error);
    if (placeholder != INVALID_HANDLE_VALUE)
    {
      CloseHandle(placeholder);
      if (MoveFileExW(place.aside.c_str(), gone.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        SetFileAttributesW(gone.c_str(), FILE_ATTRIBUTE_HIDDEN);
      else
        DeleteFileW(gone.c_str());
    }
  }
  zep::os::dropRecord(place);
}

// The library is loaded somewhere: it is set aside under a name that a
// later store finds, which Windows allows, after a record of which file
// that is, and the copy moves into the freed name at once.
sb4 replaceLoaded(Pending *p, OsErrorContext *ctx)
{
  zep::os::SetAside place;
  DWORD error = 0;
  if (!zep::os::reserveSetAside(p->target, p->identity, &place, &error))
    return refuseCommit(*p, ctx, "rename failed", error);
  // Looked at again: the refused rename and the reserved name took time.
  if (!stillTheOriginal(*p))
  {
    DeleteFileW(place.aside.c_str());
    zep::os::dropRecord(place);
    return refuseCommit(*p, ctx, "replaced meanwhile", ERROR_FILE_INVALID,
                        SLF_REPLACE_SUPERSEDED);
  }
  if (!moveAside(p->target, place.aside, &error))
  {
    DeleteFileW(place.aside.c_str());
    zep::os::dropRecord(place);
    return refuseCommit(*p, ctx, "rename failed", error);
  }
  zep::runHook("replace-set-aside");
  if (!renameHandle(p->holder, p->target, false, &error))
  {
    // Put the original back where it was; the copy goes at exit.
    if (MoveFileExW(place.aside.c_str(), p->target.c_str(), MOVEFILE_WRITE_THROUGH))
      zep::os::dropRecord(place);
    return refuseCommit(*p, ctx, "rename failed", error);
  }
  discardOriginal(*p, place);
  return 0;
}

// The copy takes the name of the original, which exists.
sb4 renameOver(Pending *p, OsErrorContext *ctx)
{
  DWORD error = 0;
  if (renameHandle(p->holder, p->target, true, &error) ||
      renameHandle(p->holder, p->target, false, &error))
    return 0;
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
      error != ERROR_USER_MAPPED_FILE)
    return refuseCommit(*p, ctx, "rename failed", error);
  return replaceLoaded(p, ctx);
}

// The copy takes a name that was free when it was made; a file that
// appeared meanwhile is refused by the rename and stays.
sb4 renameIntoFreeName(Pending *p, OsErrorContext *ctx)
{
  DWORD error = 0;
  if (renameHandle(p->holder, p->target, false, &error, false))
    return 0;
  const bool appeared = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  return refuseCommit(*p, ctx, appeared ? "replaced meanwhile" : "rename failed", error,
                      appeared ? SLF_REPLACE_SUPERSEDED : -1);
}
} // namespace

sb4 zep::os::replaceCommit(CopyRecord *p, const char *newPath, bool *settled,
                           OsErrorContext *ctx)
{
  if (flushCopy(*p, newPath, ctx) != 0)
    return -1;
  // Another build may have put a new file in the original's place since it
  // was copied: that file is newer than the copy and stays.
  if (!stillTheOriginal(*p))
  {
    fail(ctx, "replaced meanwhile", shown(p->target), ERROR_FILE_INVALID);
    return SLF_REPLACE_SUPERSEDED;
  }
  // The copy was hidden while it was unfinished; it takes the library's
  // own attributes with its name.
  SetFileAttributesW(p->copy.c_str(), p->attributes);
  const sb4 renamed = p->targetExisted ? renameOver(p, ctx) : renameIntoFreeName(p, ctx);
  if (renamed != 0)
    return renamed;
  // Again under the new name: a file system that keeps the hidden state in
  // the name (a leading dot, as wine's do) lost it with the rename.
  SetFileAttributesW(p->target.c_str(), p->attributes);
  CloseHandle(p->holder);
  *settled = true;
  return 0;
}
