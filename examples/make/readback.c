/* readback - prints files packed into a data library, read by name through
 * libzep: the smallest client of the data-library API.
 *
 *   readback LIBRARY NAME...
 */
#include <stdio.h>
#include <zep.h>

int main(int argc, char **argv)
{
  char message[512];
  sword rc;
  int i;

  if (argc < 3)
  {
    fprintf(stderr, "usage: readback LIBRARY NAME...\n");
    return 2;
  }
  /* By path; a null path loads libzepei.so through the dynamic loader. */
  rc = zepDataOpen(argv[1], "zepei", message, sizeof message);
  if (rc != 0)
  {
    fprintf(stderr, "readback: code %d: %s\n", (int)rc, message);
    return 1;
  }
  for (i = 2; i < argc; ++i)
  {
    ub4 size = 0;
    const ub1 *bytes = zepDataFind(argv[i], &size);
    if (!bytes)
    {
      fprintf(stderr, "readback: %s is not packed\n", argv[i]);
      return 1;
    }
    if (fwrite(bytes, 1, size, stdout) != size)
      return 1;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
