// A backend that keeps its objects and locks in memory, for tests: the
// store, the jobs and the contract suite run over it without touching a
// disk. Leases run on a clock that a test may drive, so that expiry is
// tested without sleeping.
#ifndef GRAINMERE_BACKENDS_MEMORY_BACKEND_H_
#define GRAINMERE_BACKENDS_MEMORY_BACKEND_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "backends/backend.h"

namespace grainmere_backends {

// The time a memory backend's leases run on. Thread-safe.
class LeaseClock {
 public:
  virtual ~LeaseClock() = default;
  // Milliseconds since some fixed point; never goes back.
  virtual uint64_t NowMilliseconds() = 0;
};

// A clock that stands still until a test moves it. Thread-safe.
class ManualClock final : public LeaseClock {
 public:
  uint64_t NowMilliseconds() override { return now_.load(); }
  // Moves the clock forward by `milliseconds`.
  void Advance(uint64_t milliseconds) { now_ += milliseconds; }

 private:
  std::atomic<uint64_t> now_{0};
};

// A new, empty in-memory backend. Its leases run on *clock, which must
// outlive the backend and every lease taken from it; with clock null they
// run on the system's steady clock. Writers and leases taken from it may
// outlive the backend object (they share its state). Fails only on bad
// arguments (kInvalid) and on the outcomes the interface names (kExists,
// kNotFound, kConflict, kBusy); WaitAcknowledged returns at once.
std::unique_ptr<Backend> NewMemoryBackend(LeaseClock* clock = nullptr);

}  // namespace grainmere_backends

#endif  // GRAINMERE_BACKENDS_MEMORY_BACKEND_H_
