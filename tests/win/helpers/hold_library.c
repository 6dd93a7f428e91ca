/* Loads a data library and keeps it loaded, as a running client would,
 * until the file named second exists (or a minute has passed). Writes
 * "loaded" once the library is in memory; at the end it writes what its
 * loaded copy holds, one "name size contents" line per file, so a caller can
 * see that the copy in memory stayed whole while the file was replaced. */
#include <stdio.h>
#include <windows.h>

typedef unsigned int ub4;
typedef void (*InitSrcOff)(void);
typedef ub4 (*GetNumFiles)(void);
typedef const unsigned char *(*GetFileName)(ub4);
typedef const unsigned char *(*GetFileBuffer)(const unsigned char *, ub4 *);

int wmain(int argc, wchar_t **argv)
{
  HMODULE lib;
  InitSrcOff initSrcOff;
  GetNumFiles count;
  GetFileName name;
  GetFileBuffer find;
  ub4 i, n;
  int waited;
  if (argc != 3)
    return 2;
  lib = LoadLibraryW(argv[1]);
  if (!lib)
  {
    fprintf(stderr, "LoadLibraryW failed: %lu\n", GetLastError());
    return 1;
  }
  printf("loaded\n");
  fflush(stdout);
  for (waited = 0; waited < 600 && GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES;
       ++waited)
    Sleep(100);
  initSrcOff = (InitSrcOff)(void (*)(void))GetProcAddress(lib, "zepeiInitSrcOff");
  count = (GetNumFiles)(void (*)(void))GetProcAddress(lib, "zepeiGetNumFiles");
  name = (GetFileName)(void (*)(void))GetProcAddress(lib, "zepeiGetFileName");
  find = (GetFileBuffer)(void (*)(void))GetProcAddress(lib, "zepeiGetFileBuffer");
  if (!initSrcOff || !count || !name || !find)
    return 4;
  initSrcOff();
  n = count();
  for (i = 0; i < n; ++i)
  {
    ub4 size = 0;
    const unsigned char *file = name(i);
    const unsigned char *bytes = find(file, &size);
    printf("%s %u %.*s\n", (const char *)file, size, (int)size,
           bytes ? (const char *)bytes : "");
  }
  return waited < 600 ? 0 : 3;
}
