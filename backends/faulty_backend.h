// A backend that forwards every call to another one and, when told, fails
// or delays chosen calls and breaks the leases taken through it: for tests
// of what the store does when its storage fails. Faults are counted down:
// the Nth call of the chosen operations fails (once, or from then on), so
// that a test can fail each call of a job in turn.
#ifndef GRAINMERE_BACKENDS_FAULTY_BACKEND_H_
#define GRAINMERE_BACKENDS_FAULTY_BACKEND_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/backend.h"

namespace grainmere_backends {

// The operations a fault or delay applies to, as bits to be combined.
enum BackendOperation : uint32_t {
  kOpPut = 1u << 0,          // PutIfAbsent
  kOpNewWriter = 1u << 1,    // NewObjectWriter
  kOpWrite = 1u << 2,        // ObjectWriter::Append, AppendObject writes
  kOpFinish = 1u << 3,       // ObjectWriter::Finish
  kOpGet = 1u << 4,          // Get, GetUncached, NewObjectReader and its reads
  kOpStat = 1u << 5,         // Stat
  kOpDelete = 1u << 6,       // Delete
  kOpList = 1u << 7,         // List
  kOpSwap = 1u << 8,         // CompareAndSwap
  kOpLock = 1u << 9,         // Lock
  kOpLease = 1u << 10,       // Lease::Renew, Lease::Check
  kOpAcknowledge = 1u << 11, // WaitAcknowledged
  kOpNewAppend = 1u << 12,   // NewAppendObject
  kOpScratch = 1u << 13,     // RemoveScratch
  kOpAll = (1u << 14) - 1,
};

// Forwards to *base, which must outlive it and everything taken from it.
// Thread-safe.
class FaultyBackend final : public Backend {
 public:
  explicit FaultyBackend(Backend* base);
  ~FaultyBackend() override;
  FaultyBackend(const FaultyBackend&) = delete;
  FaultyBackend& operator=(const FaultyBackend&) = delete;

  // From now on, the nth call (1 for the next) among `operations` fails
  // with `kind` without reaching the base, and with `always` every such
  // call after it too. Replaces an earlier fault.
  void FailNth(uint64_t n, uint32_t operations, BackendErrorKind kind, bool always = false);
  // No more faults (delays stay).
  void Heal();
  // True once a fault set by FailNth has failed a call.
  bool Fired() const;
  // Calls among `operations` seen since this backend was made.
  uint64_t Calls(uint32_t operations) const;
  // Delays every later call among `operations` by `milliseconds` before it
  // is forwarded (0: no delay).
  void Delay(uint32_t operations, uint32_t milliseconds);
  // Calls `before` with the key and bytes of every later PutIfAbsent,
  // before it is forwarded (or fails), on the calling thread: a test makes
  // another host act between a job's decision and its put. Null: none.
  // `before` must not call this backend.
  using PutHook = std::function<void(const std::string& key, const uint8_t* data, size_t n)>;
  void BeforePut(PutHook before);
  // Breaks every lease taken through this backend so far, as an engine
  // breaks lapsed leases: each lets its lock go at once, so that others
  // may take it, and its Renew and Check answer kNotFound from now on.
  void BreakLeases();

  // The operations keep the contract of backends/backend.h.
  std::string Describe() const override;
  bool PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                   BackendError* error) override;
  bool NewObjectWriter(const std::string& key, std::unique_ptr<ObjectWriter>* writer,
                       BackendError* error) override;
  bool Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
           BackendError* error) override;
  bool Stat(const std::string& key, uint64_t* size, BackendError* error) override;
  bool Delete(const std::string& key, BackendError* error) override;
  bool List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
            std::vector<ObjectEntry>* entries, bool* more, BackendError* error) override;
  bool CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected,
                      const uint8_t* data, size_t n, BackendError* error) override;
  bool Lock(const std::string& name, LockMode mode, uint32_t leaseSeconds,
            std::unique_ptr<Lease>* lease, BackendError* error) override;
  bool WaitAcknowledged(BackendError* error) override;
  bool NewObjectReader(const std::string& key, std::unique_ptr<ObjectReader>* reader,
                       BackendError* error) override;
  bool NewAppendObject(const std::string& key, std::unique_ptr<AppendObject>* object,
                       BackendError* error) override;
  bool GetUncached(const std::string& key, uint64_t offset, size_t n, UncachedBuffer* buffer,
                   const uint8_t** data, size_t* got, BackendError* error) override;
  bool RemoveScratch(uint64_t* removed, BackendError* error) override;

  struct Faults;

 private:
  Backend* const base_;
  std::shared_ptr<Faults> faults_;
  std::mutex hookMutex_;  // guards beforePut_
  PutHook beforePut_;
};

}  // namespace grainmere_backends

#endif  // GRAINMERE_BACKENDS_FAULTY_BACKEND_H_
