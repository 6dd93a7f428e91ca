// A memory fault reported and turned into status 1, on Linux: a file that a
// process has mapped can be cut short or rewritten by another program, and a
// read of a page that is no longer there raises SIGBUS (or SIGSEGV).
#include "os.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace
{
char faultMessage[1024];
size_t faultLength = 0;

void onFault(int)
{
  // Only what a signal handler may call.
  ssize_t ignored = write(2, faultMessage, faultLength);
  (void)ignored;
  _exit(1);
}
} // namespace

void zep::os::exitOnMemoryFault(const char *message)
{
  faultLength = std::strlen(message);
  if (faultLength > sizeof faultMessage - 2)
    faultLength = sizeof faultMessage - 2;
  std::memcpy(faultMessage, message, faultLength);
  faultMessage[faultLength++] = '\n';
  struct sigaction action = {};
  action.sa_handler = onFault;
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGBUS, SIGSEGV})
    sigaction(signal, &action, nullptr);
}
