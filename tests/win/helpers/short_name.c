/* Prints the short (8.3) form of the last component of the path it is
 * given, as the file system made it: the name another program may use for
 * the same file. Nothing is printed, status 1, when there is none. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
  wchar_t buffer[4096];
  const wchar_t *last;
  DWORD n;
  if (argc != 2)
    return 2;
  n = GetShortPathNameW(argv[1], buffer, 4096);
  if (n == 0 || n >= 4096)
    return 1;
  last = wcsrchr(buffer, L'\\');
  last = last ? last + 1 : buffer;
  printf("%ls\n", last);
  return 0;
}
