// The signals that end a store, on Linux: what happens to the copies a
// process has made (SlfReplaceBegin) when one arrives. A build that is
// stopped (Ctrl-C, a terminated job, a closed terminal, a timer, a user
// signal) removes its copies and then ends as the signal would have ended
// it; a write to a closed pipe or past the file size limit fails as a write
// (the signal is caught and the write reports EPIPE or EFBIG), so the store
// prints its error and the copy goes the usual way.
//
// A handler may not allocate or take locks, so it sees the copies through
// fixed slots. The rule that keeps another store's work safe: a slot names
// a path only while that path holds this process's own copy. Whoever
// renames the copy blocks the stop signals first (blockStops) and lets
// them through only once the slot is right again.
#ifndef ZEP_OS_LINUX_COPY_SIGNALS_H
#define ZEP_OS_LINUX_COPY_SIGNALS_H

#include <csignal>
#include <string>

namespace zep::os
{
// Installs the handlers, once per process. A signal that the program
// ignores or handles itself is left alone.
void watchStopSignals();

// Gives the copy a slot, so that a stop signal removes it; a path too long
// for a slot is left to the exit path.
void watchCopy(const std::string &copy);

// Frees the copy's slot.
void unwatchCopy(const std::string &copy);

// Blocks every signal that stops a build; before receives the mask to
// restore.
void blockStops(sigset_t *before);

// Restores the mask that blockStops saved: a signal that came meanwhile is
// delivered now.
void unblockStops(const sigset_t *before);

// The signals that end a build, for a process that must not be stopped by
// them (a remover that outlives the store).
void addStopSignals(sigset_t *set);
} // namespace zep::os

#endif
