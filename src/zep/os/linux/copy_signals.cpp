// What a signal does to the copies of a replace on Linux (copy_signals.h).
#include "copy_signals.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace
{
struct SignalSlot
{
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};
SignalSlot signalSlots[8];

// Signals whose default ends the process: the copies go, then the signal
// ends it as it would have.
const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};
// Signals that only report a failed write: caught, the write fails with an
// error and the caller reports it like any other.
const int writeSignals[] = {SIGPIPE, SIGXFSZ};

constexpr int stopCount = sizeof stopSignals / sizeof stopSignals[0];
struct sigaction previousActions[stopCount];

void onStop(int signal)
{
  const int saved = errno;
  for (auto &slot : signalSlots)
    if (slot.used)
      unlink(slot.path);
  for (int i = 0; i < stopCount; ++i)
    if (stopSignals[i] == signal)
      sigaction(signal, &previousActions[i], nullptr);
  errno = saved;
  raise(signal);
}

void onFailedWrite(int) {}

// Installs handler for signal when the program left it at its default.
bool takeOver(int signal, void (*handler)(int), struct sigaction *previous)
{
  if (sigaction(signal, nullptr, previous) != 0 || previous->sa_handler != SIG_DFL)
    return false;
  struct sigaction action = {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signal, &action, nullptr) == 0;
}
} // namespace

void zep::os::watchStopSignals()
{
  static bool watching = false;
  if (watching)
    return;
  watching = true;
  for (int i = 0; i < stopCount; ++i)
    takeOver(stopSignals[i], onStop, &previousActions[i]);
  for (const int signal : writeSignals)
  {
    struct sigaction previous;
    takeOver(signal, onFailedWrite, &previous);
  }
}

void zep::os::watchCopy(const std::string &copy)
{
  if (copy.size() >= PATH_MAX)
    return;
  for (auto &slot : signalSlots)
    if (!slot.used)
    {
      std::memcpy(slot.path, copy.c_str(), copy.size() + 1);
      slot.used = 1;
      return;
    }
}

void zep::os::unwatchCopy(const std::string &copy)
{
  for (auto &slot : signalSlots)
    if (slot.used && copy == slot.path)
      slot.used = 0;
}

void zep::os::addStopSignals(sigset_t *set)
{
  for (const int signal : stopSignals)
    sigaddset(set, signal);
}

void zep::os::blockStops(sigset_t *before)
{
  sigset_t stops;
  sigemptyset(&stops);
  addStopSignals(&stops);
  pthread_sigmask(SIG_BLOCK, &stops, before);
}

void zep::os::unblockStops(const sigset_t *before)
{
  pthread_sigmask(SIG_SETMASK, before, nullptr);
}
