/* Opens two data libraries at once through ZEP.dll's handle calls, loaded
 * (zepLibOpen) and mapped (zepLibMap), and prints what each gives for one
 * name; then closes the first and reads the second again. One line each:
 * "<call> <which> <status> <bytes>". */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <zep.h>

#include "utf8_args.h"

static void show(const char *call, const char *which, const zepLib *lib, const char *name)
{
  ub4 size = 0;
  const ub1 *bytes = zepLibFind(lib, name, &size);
  printf("%s %s %u %.*s\n", call, which, zepLibFileCount(lib), bytes ? (int)size : 0,
         bytes ? (const char *)bytes : "");
}

int wmain(int argc, wchar_t **wargv)
{
  char msg[512];
  char *argv[4];
  int round, i;
  if (argc != 4)
    return 2;
  for (i = 0; i < 4; ++i)
    if (!(argv[i] = utf8(wargv[i])))
      return 2;
  for (round = 0; round < 2; ++round)
  {
    const char *call = round == 0 ? "open" : "map";
    sword (*open)(const char *, const char *, zepLib **, char *, size_t) =
        round == 0 ? zepLibOpen : zepLibMap;
    zepLib *a = NULL, *b = NULL;
    if (open(argv[1], "zepei", &a, msg, sizeof msg) != 0 ||
        open(argv[2], "zepei", &b, msg, sizeof msg) != 0)
    {
      printf("%s failed: %s\n", call, msg);
      return 1;
    }
    show(call, "first", a, argv[3]);
    show(call, "second", b, argv[3]);
    zepLibClose(a);
    show(call, "second-after-close", b, argv[3]);
    printf("%s check %d\n", call, zepLibCheck(b, msg, sizeof msg));
    zepLibClose(b);
  }
  return 0;
}
