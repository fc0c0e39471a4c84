#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/host/stop_signals.h"

namespace grainmere_host {
namespace {

constexpr int kCleanupSlots = 8;
constexpr size_t kCleanupPathBytes = 4096;

volatile sig_atomic_t stopSignal = 0;
bool installed = false;

// paths[i][0, strlen) is a file to remove while used[i] is 1. A slot's path
// is written before it is marked used and unmarked before it is reused, so
// the handler never reads one half written.
char paths[kCleanupSlots][kCleanupPathBytes];
volatile sig_atomic_t used[kCleanupSlots];
std::mutex slotsLock;  // orders AddCleanupPath and DropCleanupPath

void OnStopSignal(int number) {
  if (stopSignal == 0) {
    stopSignal = number;
    return;
  }
  // The second one: only async-signal-safe calls from here on.
  for (int i = 0; i < kCleanupSlots; ++i) {
    if (used[i]) ::unlink(paths[i]);
  }
  ::_exit(128 + number);
}

}  // namespace

bool WatchStopSignals(std::string* error) {
  if (installed) return true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a write blocked on a pipe must come back so that the job
  // can see the request and stop.
  action.sa_flags = 0;
  for (int number : {SIGINT, SIGTERM}) {
    if (::sigaction(number, &action, nullptr) != 0) {
      *error = std::string("cannot handle ") + SignalName(number) + ": " + std::strerror(errno);
      return false;
    }
  }
  installed = true;
  return true;
}

int StopSignalNumber() { return stopSignal; }

std::string SignalName(int number) {
  if (number == SIGINT) return "SIGINT";
  if (number == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(number);
}

int AddCleanupPath(const std::string& path) {
  if (path.size() >= kCleanupPathBytes) return -1;
  std::lock_guard<std::mutex> lock(slotsLock);
  for (int i = 0; i < kCleanupSlots; ++i) {
    if (used[i]) continue;
    std::memcpy(paths[i], path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    used[i] = 1;
    return i;
  }
  return -1;
}

void DropCleanupPath(int slot) {
  std::lock_guard<std::mutex> lock(slotsLock);
  if (slot >= 0 && slot < kCleanupSlots) used[slot] = 0;
}

}  // namespace grainmere_host
