// The files a Win32 store keeps beside the library it replaces (beside.h).
#include "win32/beside.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace
{
using zep::os::FileIdentity;
using zep::os::sameFile;

constexpr wchar_t asideTag[] = L"tarvek-old";
constexpr wchar_t recordEnding[] = L".id";

bool endsWith(const std::wstring &text, const wchar_t *ending)
{
  const size_t n = std::wcslen(ending);
  return text.size() >= n && text.compare(text.size() - n, n, ending) == 0;
}

// The identity of the file a path names, the path itself when it is a link;
// unknown when it cannot be opened.
FileIdentity identityAt(const std::wstring &path)
{
  FileIdentity identity;
  HANDLE h = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE)
  {
    zep::os::handleIdentity(h, &identity);
    CloseHandle(h);
  }
  return identity;
}

// A record: when the store wrote it, and the identity of the library it set
// aside.
struct Record
{
  std::wstring path;
  unsigned long long time = 0;
  FileIdentity identity;
};

bool readRecord(const std::wstring &path, Record *record)
{
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  char text[128] = {};
  DWORD got = 0;
  const bool read = ReadFile(h, text, sizeof text - 1, &got, nullptr) != 0;
  CloseHandle(h);
  unsigned long long volume = 0, number = 0;
  if (!read || std::sscanf(text, "%llu %llu %llu", &record->time, &volume, &number) != 3)
    return false;
  record->path = path;
  record->identity = {volume, number, true};
  return true;
}

// A file under a set-aside name, with its identity.
struct Candidate
{
  std::wstring path;
  FileIdentity identity;
  bool empty = false;
};

// The set-aside files beside target and the records, newest record first.
void listSetAside(const std::wstring &target, std::vector<Candidate> *candidates,
                  std::vector<Record> *records)
{
  const std::wstring dir = zep::os::directoryOf(target);
  const std::wstring pattern =
      dir + L"\\." + zep::os::nameOf(target) + L"." + asideTag + L"-*";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return;
  do
  {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      continue;
    const std::wstring path = dir + L"\\" + data.cFileName;
    Record record;
    if (!endsWith(path, recordEnding))
      candidates->push_back(
          {path, identityAt(path), data.nFileSizeHigh == 0 && data.nFileSizeLow == 0});
    else if (readRecord(path, &record))
      records->push_back(record);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(records->begin(), records->end(),
            [](const Record &a, const Record &b) { return a.time > b.time; });
}

bool recorded(const Candidate &candidate, const std::vector<Record> &records)
{
  for (const Record &record : records)
    if (sameFile(candidate.identity, record.identity))
      return true;
  return false;
}

// Moves the file at from to path, unless path exists, and only when it is
// still the file of that identity: the file is opened first and renamed
// through its handle, so nothing put at from meanwhile is moved.
bool moveBack(const std::wstring &from, const FileIdentity &identity,
              const std::wstring &path)
{
  HANDLE h = CreateFileW(
      from.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  FileIdentity now;
  DWORD error = 0;
  BY_HANDLE_FILE_INFORMATION info;
  const bool moved = zep::os::handleIdentity(h, &now) && sameFile(now, identity) &&
                     GetFileInformationByHandle(h, &info) &&
                     zep::os::renameHandle(h, path, false, &error, false);
  CloseHandle(h);
  // The set-aside name hid it; under its own name it is as it was.
  if (moved)
    SetFileAttributesW(path.c_str(), info.dwFileAttributes & ~FILE_ATTRIBUTE_HIDDEN);
  return moved;
}
} // namespace

namespace zep::os
{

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

HANDLE createBeside(const std::wstring &target, const wchar_t *tag, DWORD access,
                    DWORD share, std::wstring *made, DWORD *error)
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

bool renameHandle(HANDLE h, const std::wstring &to, bool posix, DWORD *error,
                  bool replace)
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

bool sameFile(const FileIdentity &a, const FileIdentity &b)
{
  return a.known && b.known && a.volume == b.volume && a.number == b.number;
}

bool reserveSetAside(const std::wstring &target, const FileIdentity &identity,
                     SetAside *place, DWORD *error)
{
  HANDLE placeholder = createBeside(target, asideTag, GENERIC_READ | GENERIC_WRITE, 0,
                                    &place->aside, error);
  if (placeholder == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(placeholder);
  // The record reaches the disk before the library is renamed.
  place->record = place->aside + recordEnding;
  HANDLE h = CreateFileW(place->record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_WRITE_THROUGH, nullptr);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  char text[96];
  const int length = std::snprintf(
      text, sizeof text, "%llu %llu %llu\n",
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime,
      identity.volume, identity.number);
  DWORD written = 0;
  const bool ok = h != INVALID_HANDLE_VALUE &&
                  WriteFile(h, text, DWORD(length), &written, nullptr) &&
                  written == DWORD(length);
  if (!ok)
    *error = GetLastError();
  if (h != INVALID_HANDLE_VALUE && !CloseHandle(h) && ok)
    *error = GetLastError();
  if (ok)
    return true;
  DeleteFileW(place->record.c_str());
  DeleteFileW(place->aside.c_str());
  return false;
}

void dropRecord(const SetAside &place) { DeleteFileW(place.record.c_str()); }

bool restoreSetAside(const std::wstring &path, std::vector<std::wstring> *left)
{
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() != ERROR_FILE_NOT_FOUND)
    return false;
  std::vector<Candidate> candidates;
  std::vector<Record> records;
  listSetAside(path, &candidates, &records);
  bool restored = false;
  for (const Record &record : records)
  {
    for (const Candidate &candidate : candidates)
      if (sameFile(candidate.identity, record.identity) &&
          moveBack(candidate.path, record.identity, path))
      {
        restored = true;
        DeleteFileW(record.path.c_str());
        break;
      }
    if (restored)
      break;
  }
  if (left)
    for (const Candidate &candidate : candidates)
      if (!candidate.empty && !recorded(candidate, records))
        left->push_back(candidate.path);
  return restored;
}

void removeLeftovers(const std::wstring &target)
{
  const std::wstring dir = directoryOf(target);
  const std::wstring pattern = dir + L"\\." + nameOf(target) + L".tarvek-*";
  const std::wstring asidePrefix = L"." + nameOf(target) + L"." + asideTag + L"-";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return;
  // Copies, and originals renamed for deletion: whatever is not in use.
  do
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        std::wcsncmp(data.cFileName, asidePrefix.c_str(), asidePrefix.size()) != 0)
      DeleteFileW((dir + L"\\" + data.cFileName).c_str());
  while (FindNextFileW(find, &data));
  FindClose(find);
  // An original set aside while the library's name is free belongs to a
  // store between its renames, or to one killed there: that is for
  // restoreSetAside.
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES)
    return;
  std::vector<Candidate> candidates;
  std::vector<Record> records;
  listSetAside(target, &candidates, &records);
  std::vector<FileIdentity> kept;
  for (const Candidate &candidate : candidates)
    if ((candidate.empty || recorded(candidate, records)) &&
        !DeleteFileW(candidate.path.c_str()))
      kept.push_back(candidate.identity);
  // A record goes with its file; one whose file is still in use stays.
  for (const Record &record : records)
    if (std::none_of(kept.begin(), kept.end(), [&](const FileIdentity &identity) {
          return sameFile(identity, record.identity);
        }))
      DeleteFileW(record.path.c_str());
}

} // namespace zep::os
