// Finds a scanning chunker's marks over a stretch of bytes on a worker
// pool: the stretch is split into pieces scanned side by side (the caller
// takes pieces too), and their marks are joined in order.
#ifndef GRAINMERE_CHUNKING_CUT_SCAN_H_
#define GRAINMERE_CHUNKING_CUT_SCAN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunking/chunker.h"
#include "chunking/worker_pool.h"

namespace grainmere_host {

// Not thread-safe: one caller at a time.
class CutScan final : public PoolJob {
 public:
  // `pool` and `chunker` (which Scans()) must outlive it.
  CutScan(WorkerPool* pool, const Chunker& chunker) : pool_(pool), chunker_(chunker) {}

  // Appends to *marks every mark of data at the positions [from, to), in
  // order, as chunker.Scan would; returns when all are there. Throws
  // std::bad_alloc when the marks find no room, on any thread (*marks may
  // then have some of them).
  void Scan(const uint8_t* data, size_t from, size_t to, std::vector<uint32_t>* marks);
  // As Scan, in the background: the workers scan data[from - kScanWindow
  // + 1, to), which must stay unchanged until Finish returned, while the
  // caller goes on. Nothing else may be started before Finish. Throws
  // std::bad_alloc when the scan cannot be queued (nothing is then
  // started).
  void Start(const uint8_t* data, size_t from, size_t to);
  // True while a scan from Start has not been finished.
  bool started() const { return started_; }
  // After Start: true once the workers have scanned every piece, so that
  // Finish does not wait; false while some piece is still to be scanned.
  bool Scanned() { return pool_->Done(this); }
  // After Start: takes the pieces no worker has taken yet, waits for the
  // others and appends the marks to *marks, in order. Throws std::bad_alloc
  // as Scan does (the scan is finished all the same).
  void Finish(std::vector<uint32_t>* marks);

  void RunItem(size_t item, unsigned worker) override;

 private:
  // Sets the stretch and empties the pieces' marks.
  void Prepare(const uint8_t* data, size_t from, size_t to);
  // Appends the pieces' marks in order; throws when one found no room.
  void Join(std::vector<uint32_t>* marks);

  WorkerPool* pool_;
  const Chunker& chunker_;
  const uint8_t* data_ = nullptr;
  size_t from_ = 0;
  size_t to_ = 0;
  size_t count_ = 0;      // pieces of the scan in hand
  bool started_ = false;  // a scan from Start is not finished
  std::vector<std::vector<uint32_t>> pieces_;  // each piece's marks
  std::atomic<bool> outOfRoom_{false};         // a piece's marks found no room
};

}  // namespace grainmere_host

#endif  // GRAINMERE_CHUNKING_CUT_SCAN_H_
