// The content hash of a file's whole content as it is read front to back,
// worked out on a thread of its own so that a reader does not wait for it
// on every read: the bytes of pieces that stay put for a while (chunks
// held by the read-ahead) are queued and hashed behind the reader, in the
// order they were given.
#ifndef GRAINMERE_CHUNKING_CONTENT_HASHER_H_
#define GRAINMERE_CHUNKING_CONTENT_HASHER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "chunking/content_hash.h"

namespace grainmere_host {

// Called by one thread at a time (the store's lock holder); the hashing
// thread is its own.
class ContentHasher {
 public:
  // Hashes with `kind`. With `threaded`, starts the hashing thread; when
  // no thread can be started (or without `threaded`) every piece is hashed
  // on the caller's thread as it is given.
  ContentHasher(bool threaded, ContentHashKind kind);
  // Hashes what is still queued (the bytes must be alive until then) and
  // ends the thread.
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  // Adds data[0, n) after everything given before and returns its ticket:
  // the bytes must stay alive and unchanged until Wait(ticket) returned.
  // Without a thread the bytes are hashed at once and the ticket is 0.
  uint64_t Queue(const uint8_t* data, size_t n);
  // Adds data[0, n) after everything given before, hashing it on the
  // calling thread once the queue is done; the bytes may change once it
  // returns.
  void AddNow(const uint8_t* data, size_t n);
  // Blocks until the piece `ticket` and those before it are hashed
  // (at once for 0).
  void Wait(uint64_t ticket);
  // Whether Wait(ticket) would return at once.
  bool Hashed(uint64_t ticket);
  // The hash of every byte given so far, once the queue is done; the
  // hasher then starts afresh.
  ContentHash Finish();
  ContentHashKind kind() const { return stream_.kind(); }

 private:
  struct Piece {
    const uint8_t* data;
    size_t n;
  };
  void Work();
  void WaitIdle();

  ContentStream stream_;  // touched by the thread only while pieces wait
  std::mutex mutex_;
  std::condition_variable queued_;  // a piece was queued, or stopping
  std::condition_variable hashed_;  // a piece was hashed
  std::deque<Piece> pieces_;        // pieces given and not yet hashed
  uint64_t given_ = 0;              // tickets handed out (the last one)
  uint64_t done_ = 0;               // pieces [1, done_] are hashed
  bool stopping_ = false;
  std::thread thread_;  // not joinable when hashing on the caller's thread
};

}  // namespace grainmere_host

#endif  // GRAINMERE_CHUNKING_CONTENT_HASHER_H_
