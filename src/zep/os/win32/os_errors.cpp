// Operating-system error texts of the ZEP runtime library on Win32: "E" and
// the Win32 error number as the short text (the number a Windows user looks
// up; the names are too long for the 10-byte text), and the system's own
// message from FormatMessageW; the values the portable sources give for
// their own failures.
#include "os.h"
#include "win32/wide.h"

#include <cstdio>
#include <string>

const ub4 zep::os::injectedError = ERROR_IO_DEVICE;
const ub4 zep::os::loopError = ERROR_CANT_RESOLVE_FILENAME;
const ub4 zep::os::existsError = ERROR_FILE_EXISTS;
const ub4 zep::os::invalidError = ERROR_INVALID_PARAMETER;

extern "C" {

void slosDep2String(ub4 osError, char *buffer, size_t length)
{
  if (!buffer || length == 0)
    return;
  std::snprintf(buffer, length, "E%u", osError);
}

sword slosDep2Mesg(ub4 osError, char *buffer, size_t length)
{
  if (!buffer || length == 0 || osError == 0)
    return 0;
  wchar_t *text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                     nullptr, osError, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || !text)
    return 0;
  std::string message = zep::printable(text, n);
  LocalFree(text);
  // The system's texts name what they are about as %1, %2 ... filled in by
  // a caller that knows it; the block names the path itself.
  for (size_t at = message.find('%'); at != std::string::npos; at = message.find('%', at))
  {
    size_t end = at + 1;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9')
      ++end;
    if (end == at + 1)
    {
      ++at;
      continue;
    }
    message.replace(at, end - at, "the file");
    at += 8;
  }
  // The system's messages end in a period and blanks; the block adds its own
  // line end.
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\r' || message.back() == '\n'))
    message.pop_back();
  if (message.empty())
    return 0;
  // Cut on a character boundary so the text stays valid UTF-8.
  if (message.size() >= length)
  {
    size_t cut = length - 1;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
      --cut;
    message.resize(cut);
  }
  std::snprintf(buffer, length, "%s", message.c_str());
  return 1;
}

} // extern "C"
