/*
 * Gathers entries in memory and writes them to the backend as whole packs on worker threads. Add
 * fills the open pack, which belongs to the calling thread and needs no lock; Seal passes it to
 * Submit, which queues it and may block; Work writes it. Flush waits until busy_ is zero, then
 * hands over the list of written packs. The first failure is kept and stops all later writes.
 */
#include "store/sealed_pack_writer.h"

#include <openssl/rand.h>

#include <cstdio>
#include <utility>

namespace grainmere_host {

using grainmere_backends::BackendError;
using grainmere_backends::BackendErrorKind;

// A sealed pack on its way to the backend.
struct SealedPackWriter::Pending {
  std::string key;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
};

SealedPackWriter::SealedPackWriter(grainmere_backends::Backend* backend, SealedPackOptions options)
    : backend_(backend), options_(std::move(options)) {
  if (options_.inFlight == 0) options_.inFlight = 1;
  // Keeps a pack that Add fills with several entries within maxBytes too, since only single
  // entries are checked against that limit.
  if (options_.targetBytes > options_.maxBytes) options_.targetBytes = options_.maxBytes;
}

SealedPackWriter::~SealedPackWriter() {
  {
    // Set under the lock, so a worker between testing its condition and sleeping cannot miss the
    // wakeup.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool SealedPackWriter::NewKey(std::string* key, BackendError* error) {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    error->kind = BackendErrorKind::kIo;
    error->number = 0;
    error->text = "no random bytes for a pack's name";
    return false;
  }
  std::string name = options_.prefix;
  for (unsigned char byte : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  *key = name + ".pack";
  return true;
}

bool SealedPackWriter::Add(const uint8_t* data, size_t n, SealedPlace* place, BackendError* error) {
  *place = SealedPlace();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.kind != BackendErrorKind::kNone) {
      *error = failure_;
      return false;
    }
  }
  if (n > options_.maxBytes) {
    error->kind = BackendErrorKind::kInvalid;
    error->number = 0;
    error->text = "an entry of " + std::to_string(n) + " bytes is larger than a pack may be";
    return false;
  }
  // With a target of 16 MiB and 15 MiB open, a 2 MiB entry seals first and lands at offset 0 of a
  // new pack. An entry above the target but within maxBytes gets a pack to itself.
  if (!open_.empty() && open_.size() + n > options_.targetBytes && !Seal(error)) return false;
  if (openKey_.empty() && !NewKey(&openKey_, error)) return false;
  // Seal swaps the buffer away along with its capacity, so each new pack reserves again.
  if (open_.capacity() < options_.targetBytes) open_.reserve(options_.targetBytes);
  place->key = openKey_;
  place->offset = open_.size();
  open_.insert(open_.end(), data, data + n);
  return true;
}

bool SealedPackWriter::Seal(BackendError* error) {
  if (open_.empty()) return true;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  bytes->swap(open_);
  std::string key = std::move(openKey_);
  openKey_.clear();
  return Submit(std::move(key), std::move(bytes), error);
}

bool SealedPackWriter::Submit(std::string key, std::shared_ptr<const std::vector<uint8_t>> bytes,
                              BackendError* error) {
  auto pending = std::make_shared<Pending>();
  pending->key = std::move(key);
  pending->bytes = std::move(bytes);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return busy_ < options_.inFlight; });
  // Tested after the wait, because a write may have failed while this thread slept.
  if (failure_.kind != BackendErrorKind::kNone) {
    *error = failure_;
    return false;
  }
  queue_.push_back(std::move(pending));
  ++busy_;
  if (workers_.size() < options_.inFlight) workers_.emplace_back(&SealedPackWriter::Work, this);
  lock.unlock();
  changed_.notify_all();
  return true;
}

void SealedPackWriter::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Stopping does not cut the queue short: a worker returns only once it is empty.
    changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    std::shared_ptr<Pending> pending = std::move(queue_.front());
    queue_.pop_front();
    // After a failure nothing more is written: no pack of this writer
    // will be named, so its bytes would only be scratch.
    const bool skip = failure_.kind != BackendErrorKind::kNone;
    // The write runs unlocked, so that other workers can write and the caller can queue meanwhile.
    lock.unlock();
    BackendError error;
    const bool ok =
        skip || backend_->PutIfAbsent(pending->key, pending->bytes->data(), pending->bytes->size(), &error);
    lock.lock();
    // Packs are listed in the order their writes finish, which may differ from the order they were
    // queued.
    if (!skip && ok) {
      written_.push_back({pending->key, pending->bytes->size()});
    } else if (!ok && failure_.kind == BackendErrorKind::kNone) {
      failure_ = error;
    }
    --busy_;
    changed_.notify_all();
  }
}

bool SealedPackWriter::Flush(std::vector<SealedPack>* written, BackendError* error) {
  written->clear();
  const bool sealed = Seal(error);
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits even when sealing failed, so no write is still running when Flush returns.
  changed_.wait(lock, [this] { return busy_ == 0; });
  if (!sealed) return false;
  if (failure_.kind != BackendErrorKind::kNone) {
    *error = failure_;
    return false;
  }
  if (!backend_->WaitAcknowledged(error)) {
    failure_ = *error;
    return false;
  }
  // The caller's list was cleared above, so the swap also empties written_ for the next Flush.
  written->swap(written_);
  return true;
}

}  // namespace grainmere_host
