// Directory listings on Win32 for the directory reader (directories.cpp).
// The wildcard match is the runtime's own, not FindFirstFile's (which also
// matches 8.3 short names: "*.msb" would find "a.msbx"); it ignores letter
// case as Windows users expect. Entries come sorted by their UTF-8 names in
// byte order, as on every platform. Links (reparse points) are followed, and
// the identity of a directory reached through one is handed to the reader's
// loop check. A name that has no UTF-8 form or does not fit the entry record
// is a failure of its own, never a silent gap in the listing.
#include "os.h"
#include "wildcard.h"
#include "win32/wide.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Item
{
  std::string name;  // UTF-8; empty when the name has none
  std::wstring wide; // the name as Windows gives it
  bool valid = true;
  unsigned long long size = 0;
  DWORD attributes = 0;
};

} // namespace

struct zep::os::DirListing
{
  std::wstring wideDirectory;
  std::vector<Item> items;
  size_t next = 0;
};

namespace
{

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool hasWildcard(const std::string &text)
{
  return text.find_first_of("*?") != std::string::npos;
}

std::wstring folded(std::wstring text)
{
  if (!text.empty())
    CharUpperBuffW(text.data(), DWORD(text.size()));
  return text;
}

size_t unitsOfCharacter(std::wstring_view s, size_t i)
{
  return s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
                 s[i + 1] <= 0xDFFF
             ? 2
             : 1;
}

// Opens what path names, links followed, for its identity and attributes.
bool describe(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *info, DWORD *error)
{
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    *error = GetLastError();
    return false;
  }
  // A device (NUL, CON) has no file information; it is listed as what it
  // is, so that the tool can refuse it by name rather than lose it.
  bool ok = true;
  if (GetFileType(h) != FILE_TYPE_DISK)
  {
    std::memset(info, 0, sizeof *info);
    info->dwFileAttributes = FILE_ATTRIBUTE_DEVICE;
  }
  else if (!GetFileInformationByHandle(h, info))
  {
    *error = GetLastError();
    ok = false;
  }
  CloseHandle(h);
  return ok;
}

zep::os::FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION &info)
{
  return {info.dwVolumeSerialNumber,
          (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
              info.nFileIndexLow,
          true};
}

std::wstring joined(const std::wstring &directory, const std::wstring &name)
{
  if (directory.empty())
    return name;
  std::wstring result = directory;
  if (result.back() != L'\\' && result.back() != L':')
    result += L'\\';
  return result + name;
}

bool listDirectory(zep::os::DirListing *dir, zep::os::FileIdentity *identity,
                   const std::wstring &where, const std::wstring *pattern, DWORD *error)
{
  BY_HANDLE_FILE_INFORMATION info;
  DWORD ignored = 0;
  if (describe(where.empty() ? std::wstring(L".") : where, &info, &ignored))
    *identity = identityOf(info);

  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(joined(where.empty() ? L"." : where, L"*").c_str(),
                                 FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE)
  {
    *error = GetLastError();
    return false;
  }
  const std::wstring foldedPattern = pattern ? folded(*pattern) : std::wstring();
  do
  {
    Item item;
    item.wide = data.cFileName;
    if (pattern &&
        !zep::wildcardMatch(std::wstring_view(foldedPattern),
                            std::wstring_view(folded(item.wide)), unitsOfCharacter))
      continue;
    item.valid = zep::toUtf8(item.wide.data(), item.wide.size(), &item.name);
    item.size =
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    item.attributes = data.dwFileAttributes;
    dir->items.push_back(std::move(item));
  } while (FindNextFileW(find, &data));
  *error = GetLastError();
  FindClose(find);
  if (*error != ERROR_NO_MORE_FILES)
    return false;
  *error = 0;
  return true;
}

void refuseName(OsErrorContext *ctx, const char *call, const char *path)
{
  zep::fillWin32Error(ctx, ZEP_BAD_NAME, "name Windows reserves", call, path,
                      ERROR_INVALID_NAME);
}

// The wide form of a path that may be listed: false with ctx filled for an
// empty path, one without a wide form, or one that holds a reserved name.
bool listablePath(const char *path, std::wstring *wide, OsErrorContext *ctx)
{
  DWORD error = ERROR_PATH_NOT_FOUND; // an empty path names nothing
  if (!*path || !zep::widePath(path, wide, &error))
  {
    zep::fillWin32Error(ctx, ZEP_DIR_OPEN_FAILED, "opendir failed", "slfDirOpen", path,
                        error);
    return false;
  }
  // A device or a name Windows trims would read something else than the
  // caller named, or nothing at all.
  std::wstring typed, reserved;
  if (zep::toWide(path, &typed, &error) && zep::reservedInPath(typed, &reserved))
  {
    refuseName(ctx, "slfDirOpen", path);
    return false;
  }
  return true;
}

// A path split before its last component, as typed and in its wide form
// (whose last component is the same text).
struct LastComponent
{
  std::string text;
  size_t sep = 0; // where the last component begins in text
  std::string last;
  std::wstring wideParent;
  std::wstring wideLast;
};

LastComponent splitLast(const char *path, const std::wstring &wide)
{
  LastComponent c;
  c.text = path;
  c.sep = c.text.size();
  while (c.sep > 0 && !isSeparator(c.text[c.sep - 1]))
    --c.sep;
  c.last = c.text.substr(c.sep);
  size_t wsep = wide.size();
  while (wsep > 0 && wide[wsep - 1] != L'\\')
    --wsep;
  c.wideParent = wide.substr(0, wsep);
  c.wideLast = wide.substr(wsep);
  return c;
}

// Fills the listing: the matches of a wildcard in the last component, a
// file on its own, or a directory's entries.
bool fillListing(zep::os::DirListing *dir, const LastComponent &c,
                 const std::wstring &wide, std::string *directory,
                 zep::os::FileIdentity *identity, DWORD *error)
{
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (hasWildcard(c.last))
  {
    *directory = c.text.substr(0, c.sep);
    dir->wideDirectory = c.wideParent;
    return listDirectory(dir, identity, c.wideParent, &c.wideLast, error);
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
  {
    *directory = c.text.substr(0, c.sep);
    dir->wideDirectory = c.wideParent;
    Item item;
    item.name = c.last;
    item.wide = c.wideLast;
    dir->items.push_back(item);
    return true;
  }
  *directory = c.text;
  if (!c.text.empty() && !isSeparator(c.text.back()))
    *directory += ZEP_SEPARATOR;
  dir->wideDirectory = wide;
  return listDirectory(dir, identity, wide, nullptr, error);
}

} // namespace

zep::os::DirListing *zep::os::dirList(const char *path, std::string *directory,
                                      FileIdentity *identity, OsErrorContext *ctx)
{
  std::wstring wide;
  if (!listablePath(path, &wide, ctx))
    return nullptr;
  auto *dir = new DirListing;
  DWORD error = 0;
  if (!fillListing(dir, splitLast(path, wide), wide, directory, identity, &error))
  {
    zep::fillWin32Error(ctx, ZEP_DIR_OPEN_FAILED, "opendir failed", "slfDirOpen", path,
                        error);
    delete dir;
    return nullptr;
  }
  // Names without a UTF-8 form sort by their wide text, after all others.
  std::stable_sort(dir->items.begin(), dir->items.end(),
                   [](const Item &a, const Item &b) {
                     if (a.valid != b.valid)
                       return a.valid;
                     return a.valid ? a.name < b.name : a.wide < b.wide;
                   });
  return dir;
}

sb4 zep::os::dirNext(DirListing *dir, const std::string &directory, SlfDirEntry *entry,
                     DirEntryFacts *facts, OsErrorContext *ctx)
{
  if (dir->next >= dir->items.size())
    return SLF_DIR_END;
  const Item &item = dir->items[dir->next++];
  if (!item.valid || item.name.size() >= sizeof entry->name)
  {
    const std::string shown =
        directory + zep::printable(item.wide.data(), item.wide.size());
    zep::fillWin32Error(
        ctx, ZEP_BAD_NAME,
        item.valid ? "name too long for the entry" : "name has no UTF-8 form",
        "slfDirRead", shown.c_str(),
        item.valid ? ERROR_FILENAME_EXCED_RANGE : ERROR_NO_UNICODE_TRANSLATION);
    return SLF_DIR_FAILED;
  }
  if (zep::reservedComponent(item.wide))
  {
    refuseName(ctx, "slfDirRead", (directory + item.name).c_str());
    return SLF_DIR_FAILED;
  }
  std::memcpy(entry->name, item.name.c_str(), item.name.size() + 1);

  const std::string full = directory + item.name;
  std::wstring wideFull = joined(dir->wideDirectory, item.wide);
  DWORD attributes = item.attributes;
  unsigned long long size = item.size;
  const bool dotName = item.name == "." || item.name == "..";
  // Reparse points and a single file named by the caller (no attributes from
  // a listing) are looked at through the link. Only a reparse point can lead
  // back to a directory being read.
  const bool followed =
      !dotName && ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || attributes == 0);
  if (followed)
  {
    std::wstring longForm;
    DWORD error = 0;
    if (zep::widePath(full.c_str(), &longForm, &error))
      wideFull = longForm;
    BY_HANDLE_FILE_INFORMATION info;
    if (!describe(wideFull, &info, &error))
    {
      zep::fillWin32Error(ctx, ZEP_STAT_FAILED, "stat failed", "slfDirRead", full.c_str(),
                          error);
      return SLF_DIR_FAILED;
    }
    attributes = info.dwFileAttributes;
    size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      facts->identity = identityOf(info);
  }
  facts->directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts->size = facts->directory ? 0 : size;
  return SLF_DIR_ENTRY;
}

void zep::os::dirFree(DirListing *listing) { delete listing; }
