/*
 * loaded_reader - a client that keeps a data library loaded across a store.
 *
 * loaded_reader LIBRARY READY GO: loads the library, copies every packed
 * file, creates the file READY, waits until the file GO exists, and reads
 * every file again from the same loaded image. Prints "same N" when every
 * name, size and byte is as it was, "changed N" otherwise.
 */
#include <zep.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
  char msg[512];
  if (argc != 4 || zepDataOpen(argv[1], NULL, msg, sizeof msg) != 0)
    return 2;
  ub4 n = zepDataFileCount();
  char **names = calloc(n, sizeof *names);
  char **bytes = calloc(n, sizeof *bytes);
  ub4 *sizes = calloc(n, sizeof *sizes);
  for (ub4 i = 0; i < n; ++i)
  {
    names[i] = strdup(zepDataFileName(i));
    const ub1 *b = zepDataFind(names[i], &sizes[i]);
    if (!b)
      return 3;
    bytes[i] = malloc(sizes[i] + 1);
    memcpy(bytes[i], b, sizes[i]);
  }
  fclose(fopen(argv[2], "w"));
  for (int waited = 0; access(argv[3], F_OK) != 0; ++waited)
  {
    if (waited > 20000)
      return 4;
    usleep(1000);
  }
  int same = zepDataFileCount() == n;
  for (ub4 i = 0; same && i < n; ++i)
  {
    ub4 size = 0;
    const ub1 *b = zepDataFind(names[i], &size);
    same = b && size == sizes[i] && memcmp(b, bytes[i], size) == 0 &&
           strcmp(zepDataFileName(i), names[i]) == 0;
  }
  for (ub4 i = 0; i < n; ++i)
  {
    free(names[i]);
    free(bytes[i]);
  }
  free(names);
  free(bytes);
  free(sizes);
  printf("%s %u\n", same ? "same" : "changed", n);
  return 0;
}
