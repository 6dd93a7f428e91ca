/* Opens a data library through ZEP.dll (zepLibOpen), then does to it what a
 * store does to a library a process has loaded: tries to open it for
 * writing, renames it aside and puts another library under its name; opens
 * it again with the first handle still open, and once more after closing
 * the first. One line each:
 *   first <status> <bytes of the name>
 *   write <0 when refused, 1 when the file could be opened for writing>
 *   aside <1 when the rename succeeded>
 *   second <status> <bytes, or the message>
 *   third <status> <bytes, or the message>
 * Arguments: the library, the new library, the aside name, a packed name. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <zep.h>

#include "utf8_args.h"

static zepLib *open_and_show(const char *label, const char *path, const char *name)
{
  char msg[512] = "";
  zepLib *lib = NULL;
  sword rc = zepLibOpen(path, "zepei", &lib, msg, sizeof msg);
  if (rc != 0)
  {
    printf("%s %d %s\n", label, (int)rc, msg);
    return NULL;
  }
  ub4 size = 0;
  const ub1 *bytes = zepLibFind(lib, name, &size);
  printf("%s 0 %.*s\n", label, bytes ? (int)size : 0, bytes ? (const char *)bytes : "");
  return lib;
}

int wmain(int argc, wchar_t **wargv)
{
  HANDLE h;
  zepLib *first, *second, *third;
  char *path, *name;
  if (argc != 5 || !(path = utf8(wargv[1])) || !(name = utf8(wargv[4])))
    return 2;
  first = open_and_show("first", path, name);
  if (!first)
    return 1;
  h = CreateFileW(wargv[1], GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, 0, NULL);
  printf("write %d\n", h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE)
    CloseHandle(h);
  printf("aside %d\n", MoveFileExW(wargv[1], wargv[3], 0) != 0);
  if (!CopyFileW(wargv[2], wargv[1], TRUE))
    return 3;
  second = open_and_show("second", path, name);
  if (second)
    zepLibClose(second);
  zepLibClose(first);
  third = open_and_show("third", path, name);
  if (third)
    zepLibClose(third);
  fflush(stdout);
  return 0;
}
