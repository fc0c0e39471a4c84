/*
 * Wraps a storage backend and makes chosen calls fail, wait or lose their leases. A forwarded
 * operation first passes a shared gate, which counts it, may sleep and may refuse it; a refused
 * call never reaches the base. The wrappers handed out hold the same gate state by shared pointer,
 * so a writer opened before a fault is set still meets it. Each lease has a second shared record,
 * through which the backend can take the base lease away while the holder keeps its wrapper. The
 * gate's mutex and a lease's mutex are never held together here.
 */
#include "backends/faulty_backend.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace grainmere_backends {

// What FaultyBackend and the writers and leases it hands out share.
struct FaultyBackend::Faults {
  // Counts a call of `operation` on `name`: false with *error when it is
  // to fail; sleeps first when calls of its kind are delayed.
  bool Pass(uint32_t operation, const std::string& name, BackendError* error) {
    uint32_t delay = 0;
    bool fail = false;
    BackendErrorKind kind = BackendErrorKind::kNone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Callers pass a single operation bit, so each call lands in one tally. It is counted
      // whether or not it then fails.
      ++calls[operation];
      for (const auto& entry : delays) {
        // Overlapping masks do not add up: the map runs in ascending order, so the largest
        // matching mask decides. With 50 ms for kOpGet (16) and 10 ms for kOpAll (16383), a Get
        // waits 10 ms.
        if ((entry.first & operation) != 0) delay = entry.second;
      }
      if ((failOperations & operation) != 0 && countdown > 0) {
        // With countdown 3, the first two matching calls leave 2 and 1 and pass; the third reaches
        // 0 and fails. At 0 the test above no longer lets calls in, so a single fault is spent.
        if (--countdown == 0) {
          fail = true;
          fired = true;
          // Copied while locked, because FailNth may set another kind before the error is built
          // below.
          kind = failKind;
          // Back to 1, so the next matching call counts down to 0 and fails too.
          if (failAlways) countdown = 1;
        }
      }
    }
    // Sleeps after the mutex is let go, so one delayed call does not hold up other threads. A call
    // about to fail is delayed as well.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (!fail) return true;
    return FailWith(error, kind, "injected fault on", name);
  }

  std::mutex mutex;  // guards what follows
  std::map<uint32_t, uint64_t> calls;  // by operation bit
  std::map<uint32_t, uint32_t> delays;  // milliseconds by operation bits
  uint32_t failOperations = 0;
  uint64_t countdown = 0;  // calls until the fault fires; 0: none waiting
  BackendErrorKind failKind = BackendErrorKind::kIo;
  bool failAlways = false;
  bool fired = false;
  // A lease taken through the backend: its base lease, null once broken.
  struct HeldLease {
    // Guards base, and is held during calls on it so that BreakLeases cannot destroy the base
    // lease in the middle of one.
    std::mutex mutex;
    std::unique_ptr<Lease> base;
  };
  // Weak, so that this list does not keep a lease alive: when its holder drops the wrapper, the
  // base lease is destroyed and lets the lock go.
  std::vector<std::weak_ptr<HeldLease>> leases;  // every lease taken, live or not
};

namespace {

using Faults = FaultyBackend::Faults;

class FaultyWriter final : public ObjectWriter {
 public:
  FaultyWriter(std::shared_ptr<Faults> faults, std::string key, std::unique_ptr<ObjectWriter> base)
      : faults_(std::move(faults)), key_(std::move(key)), base_(std::move(base)) {}
  bool Append(const uint8_t* data, size_t n, BackendError* error) override {
    // The && keeps a refused append away from the base writer, which then holds none of these
    // bytes.
    return faults_->Pass(kOpWrite, key_, error) && base_->Append(data, n, error);
  }
  bool Finish(BackendError* error) override {
    // A fault here leaves the base writer unfinished, so nothing appears under the key; destroying
    // this wrapper abandons it.
    return faults_->Pass(kOpFinish, key_, error) && base_->Finish(error);
  }
  // Not gated: it has no way to report an error. It counts only bytes the base accepted.
  uint64_t size() const override { return base_->size(); }

 private:
  std::shared_ptr<Faults> faults_;
  const std::string key_;
  std::unique_ptr<ObjectWriter> base_;
};

class FaultyReader final : public ObjectReader {
 public:
  FaultyReader(std::shared_ptr<Faults> faults, std::string key, std::unique_ptr<ObjectReader> base)
      : faults_(std::move(faults)), key_(std::move(key)), base_(std::move(base)) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, BackendError* error) override {
    *got = 0;
    // Uses the same bit as opening the reader. After FailNth(2, kOpGet, ...), opening is call 1
    // and the first ReadAt, call 2, fails if no other read comes between.
    return faults_->Pass(kOpGet, key_, error) && base_->ReadAt(offset, buffer, n, got, error);
  }

 private:
  std::shared_ptr<Faults> faults_;
  const std::string key_;
  std::unique_ptr<ObjectReader> base_;
};

class FaultyAppendObject final : public AppendObject {
 public:
  FaultyAppendObject(std::shared_ptr<Faults> faults, std::string key,
                     std::unique_ptr<AppendObject> base)
      : faults_(std::move(faults)), key_(std::move(key)), base_(std::move(base)) {}
  bool WriteAt(uint64_t offset, const uint8_t* data, size_t n, BackendError* error) override {
    return faults_->Pass(kOpWrite, key_, error) && base_->WriteAt(offset, data, n, error);
  }
  // The base's answer unchanged, so callers align their writes for the real engine, and 0 still
  // means no uncached writes.
  size_t UncachedAlignment() const override { return base_->UncachedAlignment(); }
  bool WriteUncachedAt(uint64_t offset, const uint8_t* data, size_t n,
                       BackendError* error) override {
    // Shares kOpWrite with WriteAt, so a fault set on writes strikes whichever path the caller
    // takes.
    return faults_->Pass(kOpWrite, key_, error) && base_->WriteUncachedAt(offset, data, n, error);
  }

 private:
  std::shared_ptr<Faults> faults_;
  const std::string key_;
  std::unique_ptr<AppendObject> base_;
};

class FaultyLease final : public Lease {
 public:
  FaultyLease(std::shared_ptr<Faults> faults, std::string name,
              std::shared_ptr<Faults::HeldLease> held)
      : faults_(std::move(faults)), name_(std::move(name)), held_(std::move(held)) {}
  bool Renew(BackendError* error) override {
    // Passes the gate before taking the lease's mutex, so a delay does not block BreakLeases. A
    // lease broken during the sleep is then noticed by Held.
    if (!faults_->Pass(kOpLease, name_, error)) return false;
    std::lock_guard<std::mutex> lock(held_->mutex);
    return Held(error) && held_->base->Renew(error);
  }
  bool Check(BackendError* error) override {
    if (!faults_->Pass(kOpLease, name_, error)) return false;
    std::lock_guard<std::mutex> lock(held_->mutex);
    return Held(error) && held_->base->Check(error);
  }
  // Neither counted nor made to fail. A null base means BreakLeases already released the lock,
  // which the Lease contract treats as success.
  bool Release(BackendError* error) override {
    std::lock_guard<std::mutex> lock(held_->mutex);
    return held_->base == nullptr || held_->base->Release(error);
  }

 private:
  // Under held_->mutex: false with kNotFound once BreakLeases broke it.
  bool Held(BackendError* error) {
    if (held_->base != nullptr) return true;
    // Filled in by hand instead of through FailWith, whose text would end with "not found" and not
    // say that the lease was broken.
    error->kind = BackendErrorKind::kNotFound;
    error->number = 0;
    error->text = "lock " + name_ + ": its lease was broken";
    return false;
  }

  std::shared_ptr<Faults> faults_;
  const std::string name_;
  std::shared_ptr<Faults::HeldLease> held_;
};

}  // namespace

FaultyBackend::FaultyBackend(Backend* base) : base_(base), faults_(std::make_shared<Faults>()) {}

FaultyBackend::~FaultyBackend() = default;

// Setting all fields under one lock means a concurrent call sees either the old fault or the new
// one, never a mix. Clearing fired makes Fired speak of this fault alone. With n = 0 nothing is
// armed, since Pass acts only on a countdown above 0.
void FaultyBackend::FailNth(uint64_t n, uint32_t operations, BackendErrorKind kind, bool always) {
  std::lock_guard<std::mutex> lock(faults_->mutex);
  faults_->failOperations = operations;
  faults_->countdown = n;
  faults_->failKind = kind;
  faults_->failAlways = always;
  faults_->fired = false;
}

// Leaves fired alone, so a test can heal the storage first and ask Fired afterwards. Call counts
// also stay.
void FaultyBackend::Heal() {
  std::lock_guard<std::mutex> lock(faults_->mutex);
  faults_->failOperations = 0;
  faults_->countdown = 0;
}

bool FaultyBackend::Fired() const {
  std::lock_guard<std::mutex> lock(faults_->mutex);
  return faults_->fired;
}

uint64_t FaultyBackend::Calls(uint32_t operations) const {
  std::lock_guard<std::mutex> lock(faults_->mutex);
  uint64_t total = 0;
  for (const auto& entry : faults_->calls) {
    // Tallies are kept per single bit, so a combined mask adds each matching one once: 3 Gets and
    // 2 Stats give 5 for kOpGet | kOpStat.
    if ((entry.first & operations) != 0) total += entry.second;
  }
  return total;
}

void FaultyBackend::Delay(uint32_t operations, uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(faults_->mutex);
  // Replaces the delay only for this exact mask; entries under other masks stay, even where their
  // bits overlap.
  faults_->delays[operations] = milliseconds;
}

void FaultyBackend::BreakLeases() {
  std::vector<std::weak_ptr<Faults::HeldLease>> leases;
  {
    std::lock_guard<std::mutex> lock(faults_->mutex);
    // Takes the whole list and leaves an empty one, so the base calls below run without the gate's
    // mutex and other operations go on meanwhile.
    leases.swap(faults_->leases);
  }
  for (const auto& weak : leases) {
    // Declared before the lock guard, so it is destroyed after it: if this is the last owner, the
    // mutex is unlocked before it is freed.
    std::shared_ptr<Faults::HeldLease> held = weak.lock();
    if (held == nullptr) continue;
    std::lock_guard<std::mutex> lock(held->mutex);
    if (held->base == nullptr) continue;
    BackendError ignored;
    // The result is dropped because the lease counts as broken either way; a null base is what
    // makes later Renew and Check answer kNotFound.
    held->base->Release(&ignored);
    held->base.reset();
  }
}

std::string FaultyBackend::Describe() const { return "faulty " + base_->Describe(); }

void FaultyBackend::BeforePut(PutHook before) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  beforePut_ = std::move(before);
}

bool FaultyBackend::PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                                BackendError* error) {
  PutHook before;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    // Works on a copy, so the hook runs without hookMutex_ held and a BeforePut on another thread
    // cannot destroy it while it runs.
    before = beforePut_;
  }
  // Runs ahead of the gate, so it sees puts that are about to fail too, and any delay falls
  // between the hook and the base's put.
  if (before) before(key, data, n);
  return faults_->Pass(kOpPut, key, error) && base_->PutIfAbsent(key, data, n, error);
}

bool FaultyBackend::NewObjectWriter(const std::string& key, std::unique_ptr<ObjectWriter>* writer,
                                    BackendError* error) {
  writer->reset();
  std::unique_ptr<ObjectWriter> base;
  // Opening is gated once here under kOpNewWriter; the wrapper then gates each append and the
  // finish under their own bits, with the same key in the error text.
  if (!faults_->Pass(kOpNewWriter, key, error) || !base_->NewObjectWriter(key, &base, error))
    return false;
  writer->reset(new FaultyWriter(faults_, key, std::move(base)));
  return true;
}

bool FaultyBackend::Get(const std::string& key, uint64_t offset, void* buffer, size_t n,
                        size_t* got, BackendError* error) {
  *got = 0;
  return faults_->Pass(kOpGet, key, error) && base_->Get(key, offset, buffer, n, got, error);
}

bool FaultyBackend::Stat(const std::string& key, uint64_t* size, BackendError* error) {
  *size = 0;
  return faults_->Pass(kOpStat, key, error) && base_->Stat(key, size, error);
}

bool FaultyBackend::Delete(const std::string& key, BackendError* error) {
  return faults_->Pass(kOpDelete, key, error) && base_->Delete(key, error);
}

bool FaultyBackend::List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
                         std::vector<ObjectEntry>* entries, bool* more, BackendError* error) {
  entries->clear();
  *more = false;
  // There is no single key to name, so an injected error names the prefix.
  return faults_->Pass(kOpList, prefix, error) &&
         base_->List(prefix, startAfter, maxKeys, entries, more, error);
}

bool FaultyBackend::CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected,
                                   const uint8_t* data, size_t n, BackendError* error) {
  // A fault of kind kConflict looks to the caller like a real lost race, though the stored object
  // was not touched; only the text tells them apart.
  return faults_->Pass(kOpSwap, key, error) &&
         base_->CompareAndSwap(key, expected, data, n, error);
}

bool FaultyBackend::Lock(const std::string& name, LockMode mode, uint32_t leaseSeconds,
                         std::unique_ptr<Lease>* lease, BackendError* error) {
  lease->reset();
  std::unique_ptr<Lease> base;
  if (!faults_->Pass(kOpLock, name, error) || !base_->Lock(name, mode, leaseSeconds, &base, error))
    return false;
  auto held = std::make_shared<Faults::HeldLease>();
  held->base = std::move(base);
  {
    std::lock_guard<std::mutex> lock(faults_->mutex);
    auto& leases = faults_->leases;
    // Drops records whose holders are gone, so the list does not grow with every lock ever taken.
    leases.erase(std::remove_if(leases.begin(), leases.end(),
                                [](const std::weak_ptr<Faults::HeldLease>& l) { return l.expired(); }),
                 leases.end());
    leases.push_back(held);
  }
  // The record is moved only after it was listed above; listing it afterwards would store an empty
  // pointer that BreakLeases skips.
  lease->reset(new FaultyLease(faults_, name, std::move(held)));
  return true;
}

bool FaultyBackend::WaitAcknowledged(BackendError* error) {
  // No key belongs to this call, so a fixed word takes its place in the error text.
  return faults_->Pass(kOpAcknowledge, "(acknowledgement)", error) && base_->WaitAcknowledged(error);
}

bool FaultyBackend::NewObjectReader(const std::string& key, std::unique_ptr<ObjectReader>* reader,
                                    BackendError* error) {
  reader->reset();
  std::unique_ptr<ObjectReader> base;
  // The base's own reader is wrapped, so its reads go to the base directly and are counted once
  // each, by FaultyReader.
  if (!faults_->Pass(kOpGet, key, error) || !base_->NewObjectReader(key, &base, error))
    return false;
  reader->reset(new FaultyReader(faults_, key, std::move(base)));
  return true;
}

bool FaultyBackend::NewAppendObject(const std::string& key, std::unique_ptr<AppendObject>* object,
                                    BackendError* error) {
  object->reset();
  std::unique_ptr<AppendObject> base;
  if (!faults_->Pass(kOpNewAppend, key, error) || !base_->NewAppendObject(key, &base, error))
    return false;
  object->reset(new FaultyAppendObject(faults_, key, std::move(base)));
  return true;
}

bool FaultyBackend::GetUncached(const std::string& key, uint64_t offset, size_t n,
                                UncachedBuffer* buffer, const uint8_t** data, size_t* got,
                                BackendError* error) {
  *data = nullptr;
  *got = 0;
  // Counts as kOpGet, so a caller that gets kNotSupported and falls back to Get makes two counted
  // calls for one read.
  return faults_->Pass(kOpGet, key, error) &&
         base_->GetUncached(key, offset, n, buffer, data, got, error);
}

bool FaultyBackend::RemoveScratch(uint64_t* removed, BackendError* error) {
  *removed = 0;
  return faults_->Pass(kOpScratch, "(scratch)", error) && base_->RemoveScratch(removed, error);
}

}  // namespace grainmere_backends
