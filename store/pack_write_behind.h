// Writes the pack buffers of a store on a thread of its own, so that the
// thread that fills them goes on while the kernel takes the bytes. Pieces
// are written in the order they were queued; at most kMaxQueued wait at a
// time, so memory stays bounded by that many buffers.
#ifndef GRAINMERE_STORE_PACK_WRITE_BEHIND_H_
#define GRAINMERE_STORE_PACK_WRITE_BEHIND_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "backends/backend.h"
#include "store/aligned_bytes.h"
#include "platform/host/host_file.h"

namespace grainmere_host {

// Thread-safe for one filling thread; the writing thread is its own.
class PackWriteBehind {
 public:
  static constexpr size_t kMaxQueued = 2;

  PackWriteBehind();
  // Writes what is still queued (failures then go unreported: callers Wait
  // first when they care) and ends the thread.
  ~PackWriteBehind();
  PackWriteBehind(const PackWriteBehind&) = delete;
  PackWriteBehind& operator=(const PackWriteBehind&) = delete;

  // Queues (*bytes)[0, n) to be written at `offset` of *object (past the
  // engine's cache with `uncached`, the alignment kept by the caller),
  // taking the bytes and leaving in *bytes those that followed n (in a
  // buffer kept from an earlier piece, so steady writing allocates
  // nothing). Blocks while kMaxQueued pieces wait. The object must live
  // until Wait returned. True when queued; false with *error when an
  // earlier piece failed: nothing is queued then, and the failed piece and
  // those after it are tried again by the next Queue or Wait. Throws
  // std::bad_alloc when the following bytes find no room.
  bool Queue(grainmere_backends::AppendObject* object, bool uncached, uint64_t offset,
             AlignedBytes* bytes, size_t n, IoError* error);
  // Blocks until every queued piece is written. True when all were; false
  // with *error of the first that failed (tried again by the next call).
  bool Wait(IoError* error);

 private:
  struct Piece {
    grainmere_backends::AppendObject* object;
    bool uncached;
    uint64_t offset;
    AlignedBytes bytes;
  };
  void Run();
  // Under mutex_: false with *error when the writing thread has stopped on
  // a failure, which is then cleared so that the thread tries again.
  bool TakeFailure(IoError* error);

  std::mutex mutex_;
  std::condition_variable changed_;  // a piece was queued or written, or stopping
  std::deque<Piece> queue_;          // the front one is being written
  std::vector<AlignedBytes> spare_;
  bool failed_ = false;  // the front piece failed; the thread waits
  IoError failure_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_PACK_WRITE_BEHIND_H_
