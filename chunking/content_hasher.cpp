/*
 * Hashes pieces in the order given, on a worker thread or, without one, on the caller's. Queue
 * puts pieces into a deque under the mutex and Work takes them out; given_ and done_ count pieces,
 * and waiting compares the two. stream_ has no lock of its own: the caller touches it only when
 * done_ equals given_ or no thread runs.
 */
#include "chunking/content_hasher.h"

#include <system_error>

namespace grainmere_host {

ContentHasher::ContentHasher(bool threaded, ContentHashKind kind) : stream_(kind) {
  if (!threaded) return;
  try {
    thread_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
    // No thread to be had: pieces are hashed as they are given.
  }
}

ContentHasher::~ContentHasher() {
  if (!thread_.joinable()) return;
  {
    // Set under the mutex so that the thread cannot miss it between its check and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

uint64_t ContentHasher::Queue(const uint8_t* data, size_t n) {
  if (!thread_.joinable()) {
    stream_.Update(data, n);
    return 0;
  }
  uint64_t ticket;
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wasEmpty = pieces_.empty();
    // Two adjoining 8192-byte pieces become one of 16384 under one ticket. A piece already taken
    // by the thread has left the deque, so it never grows while being hashed.
    if (!wasEmpty && pieces_.back().data + pieces_.back().n == data) {
      // Straight after the last piece still waiting: one longer piece.
      pieces_.back().n += n;
    } else {
      pieces_.push_back(Piece{data, n});
      ++given_;
    }
    ticket = given_;
  }
  // The thread waits only while nothing is queued.
  if (wasEmpty) queued_.notify_one();
  return ticket;
}

void ContentHasher::AddNow(const uint8_t* data, size_t n) {
  WaitIdle();
  stream_.Update(data, n);
}

void ContentHasher::Wait(uint64_t ticket) {
  if (ticket == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  hashed_.wait(lock, [this, ticket] { return done_ >= ticket; });
}

bool ContentHasher::Hashed(uint64_t ticket) {
  if (ticket == 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return done_ >= ticket;
}

ContentHash ContentHasher::Finish() {
  WaitIdle();
  return stream_.Finish();
}

void ContentHasher::WaitIdle() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  hashed_.wait(lock, [this] { return done_ == given_; });
}

void ContentHasher::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !pieces_.empty(); });
    if (pieces_.empty()) return;  // stopping, nothing left
    Piece piece = pieces_.front();
    pieces_.pop_front();
    // Queue and Hashed need not wait while a piece is hashed.
    lock.unlock();
    stream_.Update(piece.data, piece.n);
    lock.lock();
    ++done_;
    hashed_.notify_all();
  }
}

}  // namespace grainmere_host
