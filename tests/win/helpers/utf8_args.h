/* The runtime takes UTF-8 paths; a Windows program's command line is
 * UTF-16. utf8() converts one argument (malloc'd; empty when it has no
 * UTF-8 form), for the helpers that call the runtime with their arguments. */
#ifndef UTF8_ARGS_H
#define UTF8_ARGS_H

#include <stdlib.h>
#include <windows.h>

static char *utf8(const wchar_t *text)
{
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char *out = malloc(n > 0 ? (size_t)n : 1);
  if (out && WideCharToMultiByte(CP_UTF8, 0, text, -1, out, n, NULL, NULL) <= 0)
    out[0] = 0;
  return out;
}

#endif
