// Renews the leases a store holds (its store lock, the locks of the names
// being written) on a thread of its own, so that they last while the
// store runs however long a job takes. A lease it cannot renew is left to
// lapse: the commit that checks it then fails.
#ifndef GRAINMERE_STORE_LEASE_KEEPER_H_
#define GRAINMERE_STORE_LEASE_KEEPER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "backends/backend.h"

namespace grainmere_host {

// The lease every store lock is taken with, and how often it is renewed.
constexpr uint32_t kLeaseSeconds = 60;
constexpr auto kRenewEvery = std::chrono::seconds(kLeaseSeconds / 4);

// Thread-safe. Leases are renewed every `interval` while added.
class LeaseKeeper {
 public:
  explicit LeaseKeeper(std::chrono::milliseconds interval);
  // Stops the thread; leases still added are no longer renewed.
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Renews *lease from now on; it must stay alive until Remove.
  void Add(grainmere_backends::Lease* lease);
  // No longer renews *lease; after this returns no renewal of it runs.
  void Remove(grainmere_backends::Lease* lease);

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;  // guards leases_ and stopping_; held while renewing
  std::condition_variable stop_;
  std::set<grainmere_backends::Lease*> leases_;
  bool stopping_ = false;
  std::thread thread_;  // started last
};

// A lease renewed by a keeper while it is held. Move-only; the destructor
// stops the renewals and releases the lease.
class KeptLease {
 public:
  KeptLease() = default;
  // Holds `lease`, renewed by *keeper (which must outlive this).
  KeptLease(std::unique_ptr<grainmere_backends::Lease> lease, LeaseKeeper* keeper);
  ~KeptLease();
  KeptLease(KeptLease&& other) noexcept;
  KeptLease& operator=(KeptLease&& other) noexcept;
  KeptLease(const KeptLease&) = delete;
  KeptLease& operator=(const KeptLease&) = delete;

  // The lease; null when none is held.
  grainmere_backends::Lease* get() const { return lease_.get(); }
  // Stops the renewals and releases the lease now.
  void Reset();

 private:
  std::unique_ptr<grainmere_backends::Lease> lease_;
  LeaseKeeper* keeper_ = nullptr;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_LEASE_KEEPER_H_
