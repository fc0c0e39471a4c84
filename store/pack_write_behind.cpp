/*
 * One mutex guards a queue of pieces shared by the filling thread, in Queue and Wait, and the
 * writing thread, in Run. A buffer moves into the queue, is written with the lock released, and
 * then goes to the spares that Queue draws on. A failed write parks the writing thread until Queue
 * or Wait hands the error over and clears it, which sets off the retry. Both sides sleep on the
 * same condition variable, so each change of state notifies all.
 */
#include "store/pack_write_behind.h"

#include "store/backend_errors.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace grainmere_host {

PackWriteBehind::PackWriteBehind() : thread_([this] { Run(); }) {}

PackWriteBehind::~PackWriteBehind() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool PackWriteBehind::TakeFailure(IoError* error) {
  if (!failed_) return true;
  *error = failure_;
  // The writing thread found no room for the words (see Run).
  if (error->text.empty()) error->text = "out of memory writing a pack";
  failed_ = false;
  return false;
}

bool PackWriteBehind::Queue(grainmere_backends::AppendObject* object, bool uncached,
                            uint64_t offset, AlignedBytes* bytes, size_t n, IoError* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!TakeFailure(error)) {
    changed_.notify_all();  // the failed piece is tried again
    return false;
  }
  changed_.wait(lock, [this] { return failed_ || queue_.size() < kMaxQueued; });
  if (!TakeFailure(error)) {
    changed_.notify_all();
    return false;
  }
  // The tail is copied out before the buffer is cut: with 10 bytes and n = 8, the last 2 move to
  // the front of the new buffer.
  AlignedBytes rest;
  if (!spare_.empty()) {
    rest = std::move(spare_.back());
    spare_.pop_back();
  }
  rest.resize(bytes->size() - n);
  if (!rest.empty()) std::memcpy(rest.data(), bytes->data() + n, rest.size());
  bytes->resize(n);
  queue_.push_back(Piece{object, uncached, offset, std::move(*bytes)});
  *bytes = std::move(rest);
  changed_.notify_all();
  return true;
}

bool PackWriteBehind::Wait(IoError* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return failed_ || queue_.empty(); });
  bool ok = TakeFailure(error);
  if (!ok) changed_.notify_all();
  return ok;
}

void PackWriteBehind::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Stopping alone does not end the loop: queued pieces are still written, unless one fails.
    changed_.wait(lock, [this] { return stopping_ || (!failed_ && !queue_.empty()); });
    if (failed_ || queue_.empty()) return;  // stopping
    // The reference outlives the unlock because push_back on a deque moves no element and only
    // this thread pops.
    Piece& piece = queue_.front();
    lock.unlock();
    IoError error;
    bool ok = false;
    try {
      grainmere_backends::BackendError failed;
      ok = piece.uncached ? piece.object->WriteUncachedAt(piece.offset, piece.bytes.data(),
                                                          piece.bytes.size(), &failed)
                          : piece.object->WriteAt(piece.offset, piece.bytes.data(),
                                                  piece.bytes.size(), &failed);
      if (!ok) error = IoErrorOf(failed);
    } catch (const std::bad_alloc&) {
      // A failed write's words found no room; the number says enough, and
      // the piece is tried again like any failed one.
      error = IoError();
      error.number = ENOMEM;
    }
    lock.lock();
    if (ok) {
      try {
        spare_.push_back(std::move(piece.bytes));
      } catch (const std::bad_alloc&) {
        // Not kept: the buffer goes with the piece, and a later one is made.
      }
      // Popped only once written, so an empty queue tells Wait that nothing is in flight.
      queue_.pop_front();
    } else {
      failed_ = true;
      failure_ = std::move(error);
    }
    changed_.notify_all();
  }
}

}  // namespace grainmere_host
