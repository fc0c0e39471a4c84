/*
 * Renews a set of leases from one background thread and ties each registration to an owning
 * handle. The handle adds its lease when built and withdraws it before releasing it. One mutex
 * covers the set, the stop flag and the renewals themselves.
 */
#include "store/lease_keeper.h"

#include <utility>

namespace grainmere_host {

LeaseKeeper::LeaseKeeper(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { Run(); }) {}

LeaseKeeper::~LeaseKeeper() {
  {
    // Set under the mutex, so that Run cannot miss the notify between testing the flag and going
    // to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void LeaseKeeper::Add(grainmere_backends::Lease* lease) {
  std::lock_guard<std::mutex> lock(mutex_);
  leases_.insert(lease);
}

void LeaseKeeper::Remove(grainmere_backends::Lease* lease) {
  std::lock_guard<std::mutex> lock(mutex_);
  leases_.erase(lease);
}

void LeaseKeeper::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.wait_for(lock, interval_, [this] { return stopping_; })) {
    for (grainmere_backends::Lease* lease : leases_) {
      // Renewing under the lock makes Remove wait for a round in progress; a failure is ignored
      // and the lease tried again next interval.
      grainmere_backends::BackendError ignored;
      lease->Renew(&ignored);
    }
  }
}

KeptLease::KeptLease(std::unique_ptr<grainmere_backends::Lease> lease, LeaseKeeper* keeper)
    : lease_(std::move(lease)), keeper_(keeper) {
  if (lease_ != nullptr && keeper_ != nullptr) keeper_->Add(lease_.get());
}

KeptLease::~KeptLease() { Reset(); }

KeptLease::KeptLease(KeptLease&& other) noexcept
    : lease_(std::move(other.lease_)), keeper_(other.keeper_) {
  other.keeper_ = nullptr;
}

KeptLease& KeptLease::operator=(KeptLease&& other) noexcept {
  if (this != &other) {
    Reset();
    lease_ = std::move(other.lease_);
    keeper_ = other.keeper_;
    other.keeper_ = nullptr;
  }
  return *this;
}

void KeptLease::Reset() {
  if (lease_ == nullptr) return;
  // The keeper's raw pointer must be gone before the lease is released and freed.
  if (keeper_ != nullptr) keeper_->Remove(lease_.get());
  grainmere_backends::BackendError ignored;
  lease_->Release(&ignored);
  lease_.reset();
}

}  // namespace grainmere_host
