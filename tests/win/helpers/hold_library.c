/* Loads a DLL and keeps it loaded, as a running client would, until the
 * file named second exists (or a minute has passed). Writes "loaded" on
 * standard output once the library is in memory. */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
  int i;
  if (argc != 3)
    return 2;
  if (!LoadLibraryW(argv[1]))
  {
    fprintf(stderr, "LoadLibraryW failed: %lu\n", GetLastError());
    return 1;
  }
  printf("loaded\n");
  fflush(stdout);
  for (i = 0; i < 600; ++i)
  {
    if (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES)
      return 0;
    Sleep(100);
  }
  return 3;
}
