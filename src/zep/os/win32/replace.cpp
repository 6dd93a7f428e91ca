// Replacing a file whole on Win32 (replace.cpp keeps the pending copies): a
// copy beside it is changed, flushed to disk and renamed over it, so a
// reader sees the old file or the new one and never a mix. The rename with
// POSIX semantics replaces even a library that a process has loaded, where
// the system has it.
//
// Otherwise Windows lets nobody overwrite or delete a DLL that a process has
// loaded, but it lets it be renamed. When the rename over such a library is
// refused, the loaded file is renamed aside (".<name>.tarvek-old-XXXXXX" in
// the same directory, hidden) and the copy takes its name at once. Between those two
// renames the name is free; a store killed there leaves the original under
// the tarvek-old name, and the next store on that path moves it back
// (restoreSetAside); no reader and no loading open does. Once the copy
// has the name, the original is deleted, or, while it is still loaded,
// renamed ".<name>.tarvek-gone-XXXXXX" for a later store to delete.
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
#include "win32/wide.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

// A copy that is not yet committed: what the commit needs to know.
struct zep::os::CopyRecord
{
  std::wstring copy;   // the new file
  std::wstring target; // the original, links resolved
  HANDLE holder = INVALID_HANDLE_VALUE; // keeps the copy ours (see above)
  DWORD attributes = 0;                 // the original's, for the copy
  DWORD volume = 0;                     // the original's identity when copied
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  HANDLE from = INVALID_HANDLE_VALUE; // the original, open until it is copied
  sb8 size = 0;
  // A copy made from another file for a target that did not exist: nothing
  // to check it against, nothing to replace.
  bool targetExisted = true;
};

namespace
{
using Pending = zep::os::CopyRecord;

// The console's control handler runs on a thread of its own.
SRWLOCK pendingLock = SRWLOCK_INIT;

BOOL WINAPI onConsoleControl(DWORD)
{
  zep::removeUnfinishedReplacements();
  return FALSE; // the process then ends as it would have without us
}

void fail(OsErrorContext *ctx, const char *text, const std::string &path,
          DWORD error)
{
  zep::fillWin32Error(ctx, ZEP_REPLACE_FAILED, text, "SlfReplace", path.c_str(),
                      error);
}

std::string shown(const std::wstring &path)
{
  // The \\?\ form is for the API; messages name the path as users write it.
  const bool prefixed = path.rfind(L"\\\\?\\", 0) == 0;
  const bool unc = path.rfind(L"\\\\?\\UNC\\", 0) == 0;
  std::wstring plain = unc ? L"\\\\" + path.substr(8)
                           : prefixed ? path.substr(4) : path;
  return zep::printable(plain.data(), plain.size());
}

std::wstring directoryOf(const std::wstring &path)
{
  const size_t sep = path.rfind(L'\\');
  return sep == std::wstring::npos ? std::wstring(L".") : path.substr(0, sep);
}

std::wstring nameOf(const std::wstring &path)
{
  const size_t sep = path.rfind(L'\\');
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

// Creates a new, empty file dir\.<name>.<tag>-XXXXXX that nobody else has,
// and gives its path; INVALID_HANDLE_VALUE with error otherwise.
HANDLE createBeside(const std::wstring &target, const wchar_t *tag,
                    DWORD access, DWORD share, std::wstring *made, DWORD *error)
{
  std::wstring base = nameOf(target);
  if (base.size() > 200)
    base.resize(200);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    wchar_t suffix[16];
    const unsigned value =
        (GetCurrentProcessId() * 2654435761u) ^ (GetTickCount() + ++counter * 40503u);
    swprintf(suffix, 16, L"%06x", value & 0xFFFFFFu);
    *made = directoryOf(target) + L"\\." + base + L"." + tag + L"-" + suffix;
    HANDLE h = CreateFileW(made->c_str(), access, share, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return h;
    *error = GetLastError();
    if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS)
      return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// Deletes what killed or finished stores left beside the library: copies,
// and originals set aside; files still in use (a copy of a running store, a
// library still loaded) refuse and stay for a later store.
void removeLeftovers(const std::wstring &target)
{
  const std::wstring dir = directoryOf(target);
  const std::wstring pattern = dir + L"\\." + nameOf(target) + L".tarvek-*";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return;
  // An original set aside while the library's name is free belongs to a
  // store between its renames, or to one killed there: that is for
  // restoreSetAside, never deleted.
  const bool present = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
  do
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (present || std::wcsncmp(data.cFileName + nameOf(target).size() + 1,
                                 L".tarvek-old-", 12) != 0))
      DeleteFileW((dir + L"\\" + data.cFileName).c_str());
  while (FindNextFileW(find, &data));
  FindClose(find);
}

// Renames the file open as h, with DELETE access, to `to`. With posix, the
// rename replaces `to` even while others have it open or mapped, as far as
// the system has such a rename (Windows 10 1709 on; wine 8 has none).
bool renameHandle(HANDLE h, const std::wstring &to, bool posix, DWORD *error,
                  bool replace = true)
{
  std::vector<char> block(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto *info = reinterpret_cast<FILE_RENAME_INFO *>(block.data());
  // The first word is ReplaceIfExists, or the Flags of the newer rename.
  const DWORD replaceIfExists = replace ? 1 : 0, posixSemantics = 2;
  const DWORD flags = posix ? replaceIfExists | posixSemantics : replaceIfExists;
  std::memcpy(block.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
  const auto how = posix ? FILE_INFO_BY_HANDLE_CLASS(22) /* FileRenameInfoEx */
                         : FileRenameInfo;
  if (SetFileInformationByHandle(h, how, info, DWORD(block.size())))
    return true;
  *error = GetLastError();
  return false;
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
    const char *at = block.data();
    while (got > 0)
    {
      DWORD written = 0;
      if (!WriteFile(to, at, got, &written, nullptr))
      {
        *error = GetLastError();
        return false;
      }
      if (written == 0)
      {
        *error = ERROR_WRITE_FAULT;
        return false;
      }
      at += written;
      got -= written;
    }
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
  HANDLE h = CreateFileW(p.target.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION now;
  const bool same = GetFileInformationByHandle(h, &now) &&
                    now.dwVolumeSerialNumber == p.volume &&
                    now.nFileIndexHigh == p.indexHigh &&
                    now.nFileIndexLow == p.indexLow;
  CloseHandle(h);
  return same;
}
} // namespace

bool zep::restoreSetAside(const std::wstring &path)
{
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() != ERROR_FILE_NOT_FOUND)
    return false;
  const std::wstring dir = directoryOf(path);
  const std::wstring pattern = dir + L"\\." + nameOf(path) + L".tarvek-old-*";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  bool restored = false;
  do
  {
    // An empty file is the place a store reserved before it set the
    // library aside, not a library.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (data.nFileSizeHigh == 0 && data.nFileSizeLow == 0))
      continue;
    const std::wstring aside = dir + L"\\" + data.cFileName;
    // Never over a library that appeared meanwhile.
    restored = MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (restored)
      SetFileAttributesW(path.c_str(), data.dwFileAttributes & ~FILE_ATTRIBUTE_HIDDEN);
  } while (!restored && FindNextFileW(find, &data));
  FindClose(find);
  return restored;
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

void zep::os::settleCopy(CopyRecord *record, const std::string &)
{
  delete record;
}

namespace
{
// Where the copy of a file made from another goes: the regular file that
// path names, links resolved, with its identity and attributes in *info, or
// a new name (*existing false). 0, or -1 with ctx filled.
sb4 resolveTarget(const char *path, std::wstring *target,
                  BY_HANDLE_FILE_INFORMATION *info, bool *existing,
                  OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
  {
    fail(ctx, "open failed", path, error);
    return -1;
  }
  zep::restoreSetAside(wide);
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  *existing = h != INVALID_HANDLE_VALUE;
  if (!*existing)
  {
    error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND)
    {
      fail(ctx, "open failed", path, error);
      return -1;
    }
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n >= full.size())
    {
      full.resize(n + 1);
      n = GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size())
    {
      fail(ctx, "open failed", path, n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
      return -1;
    }
    full.resize(n);
    *target = full;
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
} // namespace

sb4 zep::os::replaceCreate(const char *path, const char *targetPath, size_t,
                           std::string *made, CopyRecord **record,
                           OsErrorContext *ctx)
{
  std::wstring wide;
  DWORD error = 0;
  if (!zep::widePath(path, &wide, &error))
  {
    fail(ctx, "open failed", path, error);
    return -1;
  }
  // A store killed while the library was set aside left it without one.
  zep::restoreSetAside(wide);
  HANDLE from = CreateFileW(wide.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr);
  if (from == INVALID_HANDLE_VALUE)
  {
    fail(ctx, "open failed", path, GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(from, &info))
  {
    error = GetLastError();
    CloseHandle(from);
    fail(ctx, "stat failed", path, error);
    return -1;
  }
  const sb8 sourceSize =
      sb8((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
          info.nFileSizeLow);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      GetFileType(from) != FILE_TYPE_DISK)
  {
    CloseHandle(from);
    fail(ctx, "not a regular file", path,
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_DIRECTORY
                                                            : ERROR_INVALID_FUNCTION);
    return -1;
  }
  // A file made read-only is not to be replaced, whoever runs the store; a
  // source that another file is made from is only read.
  if (!targetPath && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
  {
    CloseHandle(from);
    fail(ctx, "open failed", path, ERROR_ACCESS_DENIED);
    return -1;
  }
  std::wstring target;
  bool targetExisted = true;
  if (targetPath)
  {
    if (resolveTarget(targetPath, &target, &info, &targetExisted, ctx) != 0)
    {
      CloseHandle(from);
      return -1;
    }
  }
  else if (!finalPath(from, &target, &error))
  {
    CloseHandle(from);
    fail(ctx, "open failed", path, error);
    return -1;
  }
  removeLeftovers(target);

  // The holder may delete and rename the copy and lets nobody else do so;
  // the writer below, and the tool's own handle later, let it.
  std::wstring copy;
  HANDLE holder = createBeside(target, L"tarvek",
                               DELETE | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &copy, &error);
  if (holder == INVALID_HANDLE_VALUE)
  {
    CloseHandle(from);
    fail(ctx, "create failed", shown(directoryOf(target)), error);
    return -1;
  }
  auto *p = new CopyRecord{copy, target, holder,
            info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)};
  if (!p->attributes)
    p->attributes = FILE_ATTRIBUTE_NORMAL;
  p->volume = info.dwVolumeSerialNumber;
  p->indexHigh = info.nFileIndexHigh;
  p->indexLow = info.nFileIndexLow;
  p->from = from;
  p->size = sourceSize;
  p->targetExisted = targetExisted;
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
                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

sb4 zep::os::replaceCommit(CopyRecord *p, const char *newPath, bool *settled,
                           OsErrorContext *ctx)
{
  HANDLE h = CreateFileW(p->copy.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    fail(ctx, "open failed", newPath, GetLastError());
    return -1;
  }
  // The contents reach the disk before the name does.
  if (!FlushFileBuffers(h))
  {
    const DWORD error = GetLastError();
    CloseHandle(h);
    fail(ctx, "sync failed", newPath, error);
    return -1;
  }
  CloseHandle(h);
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
  DWORD error = 0;
  if (!p->targetExisted)
  {
    // A file that appeared meanwhile is refused by the rename and stays.
    if (!renameHandle(p->holder, p->target, false, &error, false))
    {
      SetFileAttributesW(p->copy.c_str(), FILE_ATTRIBUTE_HIDDEN);
      const bool appeared =
          error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
      fail(ctx, appeared ? "replaced meanwhile" : "rename failed",
           shown(p->target), error);
      return appeared ? -2 : -1;
    }
  }
  else if (!renameHandle(p->holder, p->target, true, &error) &&
      !renameHandle(p->holder, p->target, false, &error))
  {
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
        error != ERROR_USER_MAPPED_FILE)
    {
      SetFileAttributesW(p->copy.c_str(), FILE_ATTRIBUTE_HIDDEN);
      fail(ctx, "rename failed", shown(p->target), error);
      return -1;
    }
    // The library is loaded somewhere: set it aside under a name that a
    // later run finds, which Windows allows, and move the copy into the
    // freed name at once.
    std::wstring aside;
    HANDLE placeholder = createBeside(p->target, L"tarvek-old",
                                      GENERIC_READ | GENERIC_WRITE, 0, &aside, &error);
    if (placeholder == INVALID_HANDLE_VALUE)
    {
      SetFileAttributesW(p->copy.c_str(), FILE_ATTRIBUTE_HIDDEN);
      fail(ctx, "rename failed", shown(p->target), error);
      return -1;
    }
    CloseHandle(placeholder);
    // Looked at again: the refused rename and the reserved name took time.
    if (!stillTheOriginal(*p))
    {
      DeleteFileW(aside.c_str());
      SetFileAttributesW(p->copy.c_str(), FILE_ATTRIBUTE_HIDDEN);
      fail(ctx, "replaced meanwhile", shown(p->target), ERROR_FILE_INVALID);
      return SLF_REPLACE_SUPERSEDED;
    }
    const DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExW(p->target.c_str(), aside.c_str(), how))
    {
      error = GetLastError();
      DeleteFileW(aside.c_str());
      SetFileAttributesW(p->copy.c_str(), FILE_ATTRIBUTE_HIDDEN);
      fail(ctx, "rename failed", shown(p->target), error);
      return -1;
    }
    if (!renameHandle(p->holder, p->target, false, &error))
    {
      // Put the original back where it was; the copy goes at exit.
      MoveFileExW(aside.c_str(), p->target.c_str(), MOVEFILE_WRITE_THROUGH);
      SetFileAttributesW(p->copy.c_str(), FILE_ATTRIBUTE_HIDDEN);
      fail(ctx, "rename failed", shown(p->target), error);
      return -1;
    }
    // The original is no longer anyone's library: deleted now, or, while
    // it is still loaded, renamed so that nothing restores it, and deleted
    // by a later store.
    if (!DeleteFileW(aside.c_str()))
    {
      std::wstring gone;
      placeholder = createBeside(p->target, L"tarvek-gone", GENERIC_READ | GENERIC_WRITE,
                                 0, &gone, &error);
      if (placeholder != INVALID_HANDLE_VALUE)
      {
        CloseHandle(placeholder);
        if (MoveFileExW(aside.c_str(), gone.c_str(), how))
          SetFileAttributesW(gone.c_str(), FILE_ATTRIBUTE_HIDDEN);
        else
          DeleteFileW(gone.c_str());
      }
    }
  }
  // Again under the new name: a file system that keeps the hidden state in
  // the name (a leading dot, as wine's do) lost it with the rename.
  SetFileAttributesW(p->target.c_str(), p->attributes);
  CloseHandle(p->holder);
  *settled = true;
  return 0;
}

extern "C" void SlfReplaceRestore(const char *path)
{
  std::wstring wide;
  DWORD error = 0;
  if (zep::widePath(path, &wide, &error))
    zep::restoreSetAside(wide);
}
