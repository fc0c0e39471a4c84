// A backend over a folder of the local file system: the store folder that
// stores have always been. An object's key is its path below the folder
// ("packs/00000012.pack"); a lock named N is the file locks/N.lock, held
// with an advisory lock; unfinished writers write in tmp/. Objects and
// folders are private to their owner (files 0600, folders 0700).
//
// Keys whose first component is "locks" or "tmp" are refused (kInvalid),
// since those folders hold locks and scratch. Files that are no objects of
// this backend (a store's index and log, say) show in listings of the
// folder's top level like objects.
//
// Leases: a lock is held while its holder lives and renews it. Taking a
// lock stamps the lock file's modification time with the lease's end,
// which each renewal moves on; a lock whose holders all let that time pass
// is broken by the next taker, who replaces the lock file. A lease checks
// that it still holds its lock by the identity (device and inode) of the
// file it locked against the file now at the lock's path, so that a lock
// file removed or replaced by anyone is a lost lease.
#ifndef GRAINMERE_BACKENDS_LOCAL_BACKEND_H_
#define GRAINMERE_BACKENDS_LOCAL_BACKEND_H_

#include <memory>
#include <string>

#include "backends/backend.h"

namespace grainmere_backends {

// A local folder as a backend. Thread-safe, as every backend; writers,
// append objects and leases taken from it may outlive it.
class LocalBackend final : public Backend {
 public:
  // A backend over the existing folder `folder` (not made here; locks/ and
  // tmp/ are made when first needed). With `readOnly` it changes nothing
  // in the folder: every write answers kDenied, and locks are taken on
  // lock files that exist already (kNotFound for others).
  explicit LocalBackend(const std::string& folder, bool readOnly = false);
  ~LocalBackend() override;
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // The folder, for what stays a local file next to the objects (a
  // store's index and log).
  const std::string& folder() const;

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
  // A reader holds the object's file open.
  bool NewObjectReader(const std::string& key, std::unique_ptr<ObjectReader>* reader,
                       BackendError* error) override;
  // Packs grow in place here, written past the page cache where the file
  // system allows; reads past the page cache likewise.
  bool NewAppendObject(const std::string& key, std::unique_ptr<AppendObject>* object,
                       BackendError* error) override;
  bool GetUncached(const std::string& key, uint64_t offset, size_t n, UncachedBuffer* buffer,
                   const uint8_t** data, size_t* got, BackendError* error) override;
  // Removes every file in tmp/.
  bool RemoveScratch(uint64_t* removed, BackendError* error) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace grainmere_backends

#endif  // GRAINMERE_BACKENDS_LOCAL_BACKEND_H_
