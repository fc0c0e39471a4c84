// SIGINT and SIGTERM as requests to stop a long job cleanly: the first one
// is recorded and the job ends at its next step, undoing what it has not
// committed; a second one ends the process at once.
#ifndef GRAINMERE_PLATFORM_HOST_STOP_SIGNALS_H_
#define GRAINMERE_PLATFORM_HOST_STOP_SIGNALS_H_

#include <string>

namespace grainmere_host {

// Installs the handlers for the rest of the process (a second call does
// nothing). From then on the first SIGINT or SIGTERM is kept for
// StopSignalNumber() and makes a blocking call fail with EINTR (the file
// calls of this folder then give up, the others retry); the next one
// removes every path in the cleanup list and ends the process at once with
// status 128 + its number. False with *error when a handler cannot be set.
bool WatchStopSignals(std::string* error);

// The number of the first stop signal received; 0 while there was none (or
// the handlers are not installed). Safe from any thread.
int StopSignalNumber();

// "SIGINT", "SIGTERM", else "signal N".
std::string SignalName(int number);

// Adds `path` (a temporary file of this process) to the files removed when
// a second signal ends the process. A slot for DropCleanupPath, or -1 when
// the list (8 paths) is full or the path too long; nothing is then removed
// for it. Thread-safe.
int AddCleanupPath(const std::string& path);
// Takes the slot's path off the list; nothing for -1.
void DropCleanupPath(int slot);

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_STOP_SIGNALS_H_
