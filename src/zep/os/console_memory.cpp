// Console output, process exit and memory of the ZEP runtime library.
//
// Standard output is usually redirected into a file that a build goes on to
// use, so a write that failed there must not end in status 0: the first
// failure is remembered, and the exit says so.
#include "internal.h"
#include "os.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
int stdoutError = 0; // errno of the first failed write to standard output
std::vector<std::string> removedOnFailure;

void noteStdoutError(int err)
{
  if (stdoutError == 0)
    stdoutError = err ? err : EIO;
}
} // namespace

extern "C" {

int slzprintf(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  errno = 0;
  int n = std::vprintf(format, args);
  va_end(args);
  // Some C runtimes (Windows's) count a failed write as written and only
  // mark the stream; errno then holds the cause.
  if (n < 0 || std::ferror(stdout))
    noteStdoutError(errno);
  return n;
}

sb4 slzflush(OsErrorContext *ctx)
{
  errno = 0;
  if (std::fflush(stdout) != 0)
    noteStdoutError(errno);
  // Output printed by other means (the C runtime's own printf) fails alike.
  if (std::ferror(stdout))
    noteStdoutError(0);
  if (stdoutError == 0)
    return 0;
  zep::fillError(ctx, ZEP_WRITE_FAILED, "write failed", "slzflush", "standard output",
                 stdoutError);
  return -1;
}

void slzexitonfault(const char *message) { zep::os::exitOnMemoryFault(message); }

sb4 slzsetoutput(const char *path, OsErrorContext *ctx)
{
  if (slzflush(ctx) != 0)
    return -1;
  // Opened first on its own, so that a failure leaves standard output alone.
  std::FILE *probe = std::fopen(path, "wb");
  if (!probe)
  {
    zep::fillError(ctx, ZEP_WRITE_FAILED, "open failed", "slzsetoutput", path, errno);
    return -1;
  }
  std::fclose(probe);
  if (!std::freopen(path, "wb", stdout))
  {
    zep::fillError(ctx, ZEP_WRITE_FAILED, "open failed", "slzsetoutput", path, errno);
    return -1;
  }
  return 0;
}

void slzremoveonfailure(const char *path) { removedOnFailure.emplace_back(path); }

void slzexit(int status)
{
  OsErrorContext ctx;
  if (slzflush(&ctx) != 0)
  {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", zep::programName(),
                 std::strerror(int(ctx.osError)));
    if (status == 0)
      status = 1;
  }
  std::fflush(stderr);
  zep::removeUnfinishedReplacements();
  if (status != 0)
    for (const std::string &path : removedOnFailure)
      zep::os::removeFile(path);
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
