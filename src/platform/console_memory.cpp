// Console output, process exit and memory of the ZEP runtime library.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {

int slzprintf(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int n = std::vprintf(format, args);
  va_end(args);
  return n;
}

void slzexit(int status)
{
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void *ss_mem_alc(size_t size)
{
  if (zep::injectFault(zep::Family::alloc))
    return nullptr;
  return std::malloc(size ? size : 1);
}

void ss_mem_fre(void *block) { std::free(block); }

} // extern "C"
