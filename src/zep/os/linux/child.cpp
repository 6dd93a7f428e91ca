// Running this program again as a child process (slzrunself), on Linux:
// fork and exec of the program's own file, then the wait for how it ended.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

ZEP_API sb4 slzrunself(const char *const *args, sword *status, ub4 *crash,
                       OsErrorContext *ctx)
{
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
  {
    zep::fillError(ctx, ZEP_PROCESS_FAILED, "cannot start a process", "fork", "",
                   errno);
    return -1;
  }
  if (pid == 0)
  {
    execv("/proc/self/exe", const_cast<char *const *>(args));
    _exit(127);
  }
  int how = 0;
  while (waitpid(pid, &how, 0) < 0)
    if (errno != EINTR)
    {
      zep::fillError(ctx, ZEP_PROCESS_FAILED, "cannot wait for a process",
                     "waitpid", "", errno);
      return -1;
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
