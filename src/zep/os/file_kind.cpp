// The words for a file's kind in messages, the same on every platform.
#include "internal.h"

extern "C" const char *SlfFileKindText(sword kind)
{
  switch (kind)
  {
  case SLF_KIND_MISSING:
    return "missing";
  case SLF_KIND_REGULAR:
    return "a regular file";
  case SLF_KIND_DIRECTORY:
    return "a directory";
  case SLF_KIND_FIFO:
    return "a FIFO";
  case SLF_KIND_CHARACTER:
    return "a character device";
  case SLF_KIND_BLOCK:
    return "a block device";
  case SLF_KIND_SOCKET:
    return "a socket";
  default:
    return "a special file";
  }
}
