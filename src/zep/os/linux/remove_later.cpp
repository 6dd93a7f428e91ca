// Removing a large file without waiting for the file system to free it.
#include "copy_signals.h"
#include "internal.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Below this a removal costs less than starting a process for it.
constexpr off_t backgroundFrom = 8 << 20;

// Every open file of this process closed, so that a build system reading
// the caller's output sees its end when the caller ends, not when this
// process does.
void closeEverything()
{
  if (close_range(0, ~0u, 0) == 0)
    return;
  const long most = sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < (most > 0 && most < 65536 ? int(most) : 65536); ++fd)
    close(fd);
}
} // namespace

void zep::removeInBackground(const char *path)
{
  struct stat status;
  if (lstat(path, &status) != 0 || status.st_size < backgroundFrom)
  {
    unlink(path);
    return;
  }
  // A child starts a grandchild that removes the file and ends at once, so
  // the caller reaps its child here and leaves no process behind it; the
  // grandchild belongs to the system once the child has ended.
  // The signals that stop a build are held until the remover ignores them.
  sigset_t stopping, before;
  sigemptyset(&stopping);
  zep::os::addStopSignals(&stopping);
  pthread_sigmask(SIG_BLOCK, &stopping, &before);
  const pid_t child = fork();
  if (child != 0)
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0)
  {
    unlink(path);
    return;
  }
  if (child == 0)
  {
    const pid_t grandchild = fork();
    if (grandchild == 0)
    {
      // A build stopped now (Ctrl-C reaches the whole process group) must
      // not leave the old library behind: the removal is a moment's work.
      for (int stop = 1; stop < NSIG; ++stop)
        if (sigismember(&stopping, stop) == 1)
          signal(stop, SIG_IGN);
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      closeEverything();
      unlink(path);
      _exit(0);
    }
    if (grandchild < 0)
      unlink(path);
    _exit(0);
  }
  int childStatus = 0;
  while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR)
    ;
}
