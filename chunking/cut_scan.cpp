#include "chunking/cut_scan.h"

#include <algorithm>
#include <new>

namespace grainmere_host {
namespace {

// Bytes a piece scans; small enough that a stretch of a few MiB keeps
// every worker busy, large enough that taking a piece costs little.
constexpr size_t kPieceBytes = 256 << 10;

}  // namespace

void CutScan::Scan(const uint8_t* data, size_t from, size_t to, std::vector<uint32_t>* marks) {
  if (from >= to) return;
  if (to - from <= kPieceBytes) {
    chunker_.Scan(data, from, to, marks);  // not worth waking a worker
    return;
  }
  Prepare(data, from, to);
  pool_->Run(this, count_);
  Join(marks);
}

void CutScan::Start(const uint8_t* data, size_t from, size_t to) {
  Prepare(data, from, to);
  // Before the batches' hashing: the writer waits for these marks next.
  pool_->Start(this, count_, true);
  started_ = true;
}

void CutScan::Finish(std::vector<uint32_t>* marks) {
  started_ = false;
  pool_->Help(this);
  Join(marks);
}

void CutScan::Prepare(const uint8_t* data, size_t from, size_t to) {
  data_ = data;
  from_ = from;
  to_ = std::max(from, to);
  count_ = (to_ - from_ + kPieceBytes - 1) / kPieceBytes;
  if (pieces_.size() < count_) pieces_.resize(count_);
  for (size_t i = 0; i < count_; ++i) pieces_[i].clear();
  outOfRoom_.store(false, std::memory_order_relaxed);
}

void CutScan::Join(std::vector<uint32_t>* marks) {
  if (outOfRoom_.load(std::memory_order_relaxed)) throw std::bad_alloc();
  for (size_t i = 0; i < count_; ++i)
    marks->insert(marks->end(), pieces_[i].begin(), pieces_[i].end());
}

void CutScan::RunItem(size_t item, unsigned) {
  size_t from = from_ + item * kPieceBytes;
  size_t to = std::min(to_, from + kPieceBytes);
  try {
    chunker_.Scan(data_, from, to, &pieces_[item]);
  } catch (const std::bad_alloc&) {
    // Thrown on the caller's thread once every piece is done.
    outOfRoom_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace grainmere_host
