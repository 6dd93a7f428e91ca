// Running this program again as a child process (slzrunself), on Linux:
// fork and exec of the program's own file, then the wait for how it ended,
// polled so that a child that outlives its limit is killed.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
double seconds()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
} // namespace

ZEP_API sb4 slzrunself(const char *const *args, ub4 limitSeconds, sword *status,
                       ub4 *crash, OsErrorContext *ctx)
{
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
  {
    zep::fillError(ctx, ZEP_PROCESS_FAILED, "cannot start a process", "fork", "", errno);
    return -1;
  }
  if (pid == 0)
  {
    execv("/proc/self/exe", const_cast<char *const *>(args));
    _exit(127);
  }
  int how = 0;
  const double began = seconds();
  long pause = 1000000; // 1 ms, growing to 50 ms: a quick child is not held up
  for (;;)
  {
    const pid_t ended = waitpid(pid, &how, limitSeconds ? WNOHANG : 0);
    if (ended == pid)
      break;
    if (ended < 0 && errno != EINTR)
    {
      zep::fillError(ctx, ZEP_PROCESS_FAILED, "cannot wait for a process", "waitpid", "",
                     errno);
      return -1;
    }
    if (ended == 0 && seconds() - began >= double(limitSeconds))
    {
      kill(pid, SIGKILL);
      while (waitpid(pid, &how, 0) < 0 && errno == EINTR)
      {
      }
      *status = -1;
      *crash = 0;
      return 1;
    }
    if (ended == 0)
    {
      const timespec wait{0, pause};
      nanosleep(&wait, nullptr);
      pause = pause < 50000000 ? pause * 2 : pause;
    }
  }
  if (WIFSIGNALED(how))
  {
    *status = -1;
    *crash = ub4(WTERMSIG(how));
  }
  else
  {
    *status = WEXITSTATUS(how);
    *crash = 0;
  }
  return 0;
}
