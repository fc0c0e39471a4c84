#include "host/cut_scan.h"

#include <algorithm>

namespace grainmere_host {
namespace {

// Bytes a piece scans; small enough that a stretch of a few MiB keeps
// every worker busy, large enough that taking a piece costs little.
constexpr size_t kPieceBytes = 256 << 10;

}  // namespace

void CutScan::Scan(const uint8_t* data, size_t from, size_t to, std::vector<uint32_t>* marks) {
  if (from >= to) return;
  data_ = data;
  from_ = from;
  to_ = to;
  size_t pieces = (to - from + kPieceBytes - 1) / kPieceBytes;
  if (pieces == 1) {
    chunker_.Scan(data, from, to, marks);  // not worth waking a worker
    return;
  }
  if (pieces_.size() < pieces) pieces_.resize(pieces);
  for (size_t i = 0; i < pieces; ++i) pieces_[i].clear();
  pool_->Run(this, pieces);
  for (size_t i = 0; i < pieces; ++i)
    marks->insert(marks->end(), pieces_[i].begin(), pieces_[i].end());
}

void CutScan::RunItem(size_t item, unsigned) {
  size_t from = from_ + item * kPieceBytes;
  size_t to = std::min(to_, from + kPieceBytes);
  chunker_.Scan(data_, from, to, &pieces_[item]);
}

}  // namespace grainmere_host
