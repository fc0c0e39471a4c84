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

  void RunItem(size_t item, unsigned worker) override;

 private:
  WorkerPool* pool_;
  const Chunker& chunker_;
  const uint8_t* data_ = nullptr;
  size_t from_ = 0;
  size_t to_ = 0;
  std::vector<std::vector<uint32_t>> pieces_;  // each piece's marks
  std::atomic<bool> outOfRoom_{false};         // a piece's marks found no room
};

}  // namespace grainmere_host

#endif  // GRAINMERE_CHUNKING_CUT_SCAN_H_
