/*
 * Keeps objects as immutable byte blocks in an ordered map and locks as tables of holders with
 * expiry times, both in one state shared by the backend, its writers and its leases. A writer
 * gathers bytes privately and touches the shared state only when it finishes, so an object appears
 * whole or not at all. A lease holds just an id; the entry under that id in the shared state
 * decides whether it still holds its lock. Expired holders are dropped lazily, when someone next
 * asks about that lock. One mutex guards objects and locks alike and is not recursive, so helpers
 * either take it or rely on the caller having it.
 */
#include "backends/memory_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace grainmere_backends {
namespace {

using Bytes = std::vector<uint8_t>;

// Returning false lets a caller fail in one statement, `return Fail(...)`. The number is 0 because
// no system call stands behind these errors.
bool Fail(BackendError* error, BackendErrorKind kind, const std::string& text) {
  error->kind = kind;
  error->number = 0;
  error->text = text;
  return false;
}

bool InvalidKey(BackendError* error, const std::string& key) {
  return Fail(error, BackendErrorKind::kInvalid, "memory: invalid key \"" + key + "\"");
}

// Overwrites whatever an earlier failed call left in the caller's error, so one error object can
// serve many calls.
bool Succeed(BackendError* error) {
  *error = BackendError();
  return true;
}

class SteadyClock final : public LeaseClock {
 public:
  // Steady time does not jump when the system's wall clock is set, so such a change neither ends
  // nor stretches a lease.
  uint64_t NowMilliseconds() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

// One holder of a lock.
struct Holder {
  LockMode mode = LockMode::kShared;
  uint64_t expires = 0;  // clock milliseconds at which the lease ends
};

// Everything a backend holds, shared with its writers and leases so that
// they stay valid after the backend object is gone. Guarded by `mutex`.
struct State {
  // Inside the initializer `clock` is the parameter; the member it sets may point into this same
  // object, at `steady`, and then lives exactly as long as the state.
  explicit State(LeaseClock* clock) : clock(clock != nullptr ? clock : &steady) {}

  // The live holders of lock `name` (those whose lease has not ended), or
  // null when there are none. Needs `mutex`.
  std::map<uint64_t, Holder>* LiveHolders(const std::string& name) {
    auto found = locks.find(name);
    if (found == locks.end()) return nullptr;
    std::map<uint64_t, Holder>& holders = found->second;
    // The clock is read once so that all holders are judged against the same instant.
    const uint64_t now = clock->NowMilliseconds();
    for (auto it = holders.begin(); it != holders.end();) {
      // A lease ends at its expiry time, not after it: taken at 0 ms for 2 s it expires at 2000,
      // is live at 1999 and gone at 2000. Taking the iterator erase returns keeps the loop valid
      // after a removal.
      it = it->second.expires <= now ? holders.erase(it) : std::next(it);
    }
    if (!holders.empty()) return &holders;
    // Dropping the emptied entry keeps the map from growing with every lock name ever used, and
    // lets callers take a non-null result to mean at least one holder.
    locks.erase(found);
    return nullptr;
  }

  SteadyClock steady;
  LeaseClock* clock;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Bytes>> objects;
  std::map<std::string, std::map<uint64_t, Holder>> locks;  // by lock name, then holder id
  // Ids count up and are not handed out again, so a lease that expired long ago can't touch the
  // entry of a later holder.
  uint64_t nextHolder = 1;
};

// Collects appended bytes and inserts them whole at Finish. One thread at a
// time, as every writer.
class MemoryWriter final : public ObjectWriter {
 public:
  MemoryWriter(std::shared_ptr<State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}
  MemoryWriter(const MemoryWriter&) = delete;
  MemoryWriter& operator=(const MemoryWriter&) = delete;

  bool Append(const uint8_t* data, size_t n, BackendError* error) override {
    if (finished_) return Fail(error, BackendErrorKind::kInvalid, "memory: " + key_ + " is finished");
    bytes_.insert(bytes_.end(), data, data + n);
    return Succeed(error);
  }

  bool Finish(BackendError* error) override {
    if (finished_) return Fail(error, BackendErrorKind::kInvalid, "memory: " + key_ + " is finished");
    // Set before the outcome is known, because the bytes are moved out below: a writer that fails
    // with kExists can't be tried again.
    finished_ = true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // emplace leaves an existing object untouched, which makes the test for the key and the
    // insertion one step under the mutex.
    auto inserted =
        state_->objects.emplace(key_, std::make_shared<const Bytes>(std::move(bytes_)));
    if (!inserted.second) {
      return Fail(error, BackendErrorKind::kExists, "memory: " + key_ + " exists already");
    }
    return Succeed(error);
  }

  uint64_t size() const override { return bytes_.size(); }

 private:
  std::shared_ptr<State> state_;
  const std::string key_;
  Bytes bytes_;  // bytes_[0, size) holds everything appended so far
  bool finished_ = false;
};

// One holder's claim on a lock; the holder entry in State is the claim.
class MemoryLease final : public Lease {
 public:
  MemoryLease(std::shared_ptr<State> state, std::string name, uint64_t id, uint64_t duration)
      : state_(std::move(state)), name_(std::move(name)), id_(id), duration_(duration) {}
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;
  // Dropping a lease gives up its lock. This takes the state's mutex, so a lease must not be
  // destroyed by code that already holds it.
  ~MemoryLease() override {
    BackendError ignored;
    Release(&ignored);
  }

  bool Renew(BackendError* error) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    Holder* holder = Find();
    if (holder == nullptr) return Lost(error);
    // The new end counts from now, not from the old end: a 2000 ms lease renewed at 1500 ends at
    // 3500. An expired lease can't be revived, even if nobody took the lock since, because Find
    // has removed its entry.
    holder->expires = state_->clock->NowMilliseconds() + duration_;
    return Succeed(error);
  }

  bool Check(BackendError* error) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return Find() != nullptr ? Succeed(error) : Lost(error);
  }

  bool Release(BackendError* error) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->locks.find(name_);
    if (it != state_->locks.end()) {
      // Erasing an id that is no longer there does nothing, so releasing twice, or after the lease
      // was lost, still succeeds.
      it->second.erase(id_);
      if (it->second.empty()) state_->locks.erase(it);
    }
    return Succeed(error);
  }

 private:
  // This lease's live holder entry, or null. Needs the state's mutex.
  Holder* Find() {
    // The returned pointer leads into the shared map and holds good only while the mutex stays
    // held.
    std::map<uint64_t, Holder>* holders = state_->LiveHolders(name_);
    if (holders == nullptr) return nullptr;
    auto it = holders->find(id_);
    return it == holders->end() ? nullptr : &it->second;
  }

  bool Lost(BackendError* error) {
    return Fail(error, BackendErrorKind::kNotFound, "memory: the lease on lock " + name_ + " was lost");
  }

  std::shared_ptr<State> state_;
  const std::string name_;
  const uint64_t id_;
  const uint64_t duration_;  // milliseconds
};

class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(LeaseClock* clock) : state_(std::make_shared<State>(clock)) {}
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;

  std::string Describe() const override { return "memory"; }

  bool PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                   BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(error, key);
    auto bytes = std::make_shared<const Bytes>(data, data + n);
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->objects.emplace(key, std::move(bytes)).second) {
      return Fail(error, BackendErrorKind::kExists, "memory: " + key + " exists already");
    }
    return Succeed(error);
  }

  bool NewObjectWriter(const std::string& key, std::unique_ptr<ObjectWriter>* writer,
                       BackendError* error) override {
    writer->reset();
    if (!IsValidKey(key)) return InvalidKey(error, key);
    {
      // Only an early refusal. Another thread may create the key while the writer is filling, so
      // Finish decides again.
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->objects.count(key) != 0) {
        return Fail(error, BackendErrorKind::kExists, "memory: " + key + " exists already");
      }
    }
    writer->reset(new MemoryWriter(state_, key));
    return Succeed(error);
  }

  bool Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
           BackendError* error) override {
    *got = 0;
    std::shared_ptr<const Bytes> bytes;
    if (!Find(key, &bytes, error)) return false;
    // Reading at or past the end succeeds with *got at 0. Near the end it is cut short: 8 bytes
    // asked at offset 10 of a 12-byte object give 2. The copy runs without the mutex, since the
    // shared pointer keeps these unchanging bytes alive through a concurrent delete or swap.
    if (offset < bytes->size()) {
      *got = static_cast<size_t>(std::min<uint64_t>(n, bytes->size() - offset));
      std::memcpy(buffer, bytes->data() + offset, *got);
    }
    return Succeed(error);
  }

  bool Stat(const std::string& key, uint64_t* size, BackendError* error) override {
    *size = 0;
    std::shared_ptr<const Bytes> bytes;
    if (!Find(key, &bytes, error)) return false;
    *size = bytes->size();
    return Succeed(error);
  }

  bool Delete(const std::string& key, BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(error, key);
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A missing key counts as deleted, so repeating a delete succeeds.
    state_->objects.erase(key);
    return Succeed(error);
  }

  bool List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
            std::vector<ObjectEntry>* entries, bool* more, BackendError* error) override {
    entries->clear();
    *more = false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Starts at the later of two points: the first key not below the prefix, or the first key
    // strictly after startAfter. Keys sharing a prefix are neighbours in the sorted map, so the
    // loop can stop at the first mismatch.
    auto it = startAfter < prefix ? state_->objects.lower_bound(prefix)
                                  : state_->objects.upper_bound(startAfter);
    for (; it != state_->objects.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      // A maxKeys of 0 means no limit. The test comes before the push, so *more is set only when a
      // further match exists: with maxKeys 2, exactly two matches leave it false and a third sets
      // it.
      if (maxKeys != 0 && entries->size() == maxKeys) {
        *more = true;
        break;
      }
      entries->push_back(ObjectEntry{it->first, it->second->size()});
    }
    return Succeed(error);
  }

  bool CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected,
                      const uint8_t* data, size_t n, BackendError* error) override {
    if (!IsValidKey(key)) return InvalidKey(error, key);
    auto bytes = std::make_shared<const Bytes>(data, data + n);
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->objects.find(key);
    // A null `expected` demands that the key be absent, while an empty vector demands an existing
    // object of 0 bytes.
    const bool matches = expected == nullptr ? it == state_->objects.end()
                                             : it != state_->objects.end() && *it->second == *expected;
    if (!matches) return Fail(error, BackendErrorKind::kConflict, "memory: " + key + " changed");
    // Puts a new block in place rather than editing the old one, so a Get still copying the old
    // block is undisturbed.
    state_->objects[key] = std::move(bytes);
    return Succeed(error);
  }

  bool Lock(const std::string& name, LockMode mode, uint32_t leaseSeconds,
            std::unique_ptr<Lease>* lease, BackendError* error) override {
    // Must come before the mutex is taken: destroying a lease of this backend left in *lease locks
    // that same mutex.
    lease->reset();
    if (!IsValidKey(name)) {
      return Fail(error, BackendErrorKind::kInvalid, "memory: invalid lock name \"" + name + "\"");
    }
    if (leaseSeconds == 0) {
      return Fail(error, BackendErrorKind::kInvalid, "memory: a lease on lock " + name + " of 0 s");
    }
    // Widened before multiplying, since the product would wrap in 32 bits from 4294968 seconds on.
    const uint64_t duration = uint64_t{leaseSeconds} * 1000;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::map<uint64_t, Holder>* holders = state_->LiveHolders(name);
    // Shared holders admit further shared ones; every other pairing is refused. Holders aren't
    // matched to callers, so a second exclusive request by the same caller is kBusy too.
    const bool free = holders == nullptr ||
                      std::all_of(holders->begin(), holders->end(), [mode](const auto& holder) {
                        return mode == LockMode::kShared && holder.second.mode == LockMode::kShared;
                      });
    if (!free) return Fail(error, BackendErrorKind::kBusy, "memory: lock " + name + " is held");
    const uint64_t id = state_->nextHolder++;
    // Indexing by name recreates the lock's entry if LiveHolders has just removed it.
    state_->locks[name][id] = Holder{mode, state_->clock->NowMilliseconds() + duration};
    lease->reset(new MemoryLease(state_, name, id, duration));
    return Succeed(error);
  }

  // Changes are already in the shared maps when the call that made them returns, so nothing is
  // left to wait for.
  bool WaitAcknowledged(BackendError* error) override { return Succeed(error); }

 private:
  // The bytes of `key` into *bytes; false with kInvalid or kNotFound.
  bool Find(const std::string& key, std::shared_ptr<const Bytes>* bytes, BackendError* error) {
    if (!IsValidKey(key)) return InvalidKey(error, key);
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->objects.find(key);
    if (it == state_->objects.end()) {
      return Fail(error, BackendErrorKind::kNotFound, "memory: no object " + key);
    }
    *bytes = it->second;
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Backend> NewMemoryBackend(LeaseClock* clock) {
  return std::unique_ptr<Backend>(new MemoryBackend(clock));
}

}  // namespace grainmere_backends
