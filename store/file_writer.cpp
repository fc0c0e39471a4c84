#include "store/file_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/protocol_manager.h"

namespace grainmere_host {
namespace {

// Writes and zero runs are fed to the chunker in pieces of this size, so
// the tail stays small whatever the caller's write size.
constexpr size_t kPieceBytes = 1 << 20;
// Bytes gathered before the chunker's marks are found for them.
constexpr size_t kScanAheadBytes = 2 << 20;
// The room of a block of the tail: the tail moves to another block (all
// it can cut handed over first, so that few bytes move) once per about
// this many bytes.
constexpr size_t kBlockBytes = 8 << 20;
// Blocks kept for reuse beyond the one in use.
constexpr size_t kSpareBlocks = 3;

const uint8_t* ZeroPiece() {
  static const std::vector<uint8_t> zeros(kPieceBytes, 0);
  return zeros.data();
}

}  // namespace

FileWriter::~FileWriter() {
  if (!scan_ || !scan_->started()) return;
  std::vector<uint32_t> unused;
  try {
    scan_->Finish(&unused);
  } catch (const std::bad_alloc&) {
    // The marks are not wanted any more.
  }
}

uint32_t FileWriter::Broken(uint32_t result) {
  if (result != 0 && broken_ == 0) broken_ = result;
  return result;
}

uint32_t FileWriter::HandOver(bool all) {
  if (spans_.empty()) return 0;
  // With frames, a batch ends at a window of the file that no later chunk
  // starts in, unless everything is handed over: then the frames come out
  // the same however the cutting was spread over the writes.
  size_t count = spans_.size();
  const size_t frameBytes = pipeline_->FrameBytes();
  if (!all && frameBytes != 0) {
    const uint64_t open = frontier_ / frameBytes;
    while (count > 0 && spans_[count - 1].fileOffset / frameBytes == open) --count;
    if (count == 0) return 0;
  }
  const size_t end = count == spans_.size() ? tailStart_
                                            : spans_[count - 1].offset + spans_[count - 1].n;
  std::vector<ChunkPipeline::Span> later(spans_.begin() + static_cast<std::ptrdiff_t>(count),
                                         spans_.end());
  spans_.resize(count);
  // The batch shares the block: the bytes it holds stay where they are.
  uint32_t result = pipeline_->Submit(tail_, base_, end, spans_, &recipe_,
                                      streamValid_ ? &hasher_ : nullptr);
  spans_ = std::move(later);
  base_ = end;
  return Broken(result);
}

uint32_t FileWriter::MakeRoom(uint64_t offset, size_t n) {
  const size_t end = tailStart_ + static_cast<size_t>(offset - frontier_) + n;
  if (!pipeline_ || end <= tail_->capacity()) return 0;
  // The chunks cut so far go first, so that fewer bytes move; a scan
  // still running goes on over the block left.
  if (HandOver(false) != 0) return broken_;
  MoveToNewBlock(end - std::min(end, tail_->size()));
  return 0;
}

void FileWriter::MoveToNewBlock(size_t room) {
  const size_t keep = tail_->size() - base_;
  const size_t need = std::max(kBlockBytes, keep + room);
  std::shared_ptr<std::vector<uint8_t>> next;
  for (auto it = spareBlocks_.begin(); it != spareBlocks_.end(); ++it) {
    // Held here alone: no batch reads it any more.
    if (it->use_count() == 1) {
      next = std::move(*it);
      spareBlocks_.erase(it);
      break;
    }
  }
  if (!next) next = std::make_shared<std::vector<uint8_t>>();
  next->reserve(need);
  next->assign(tail_->begin() + static_cast<std::ptrdiff_t>(base_), tail_->end());
  if (scan_ && scan_->started()) {
    // The scan reads the block left until it is finished; its marks then
    // count from this block's start.
    if (!scanBlock_) scanBlock_ = tail_;
    scanShift_ += base_;
    aheadEnd_ -= base_;
  }
  spareBlocks_.push_back(std::move(tail_));
  if (spareBlocks_.size() > kSpareBlocks) spareBlocks_.erase(spareBlocks_.begin());
  tail_ = std::move(next);
  for (ChunkPipeline::Span& span : spans_) span.offset -= base_;
  if (scan_) RebaseMarks(base_);
  tailStart_ -= base_;
  base_ = 0;
}

void FileWriter::RebaseMarks(size_t by) {
  size_t gone = 0;
  while (gone < marks_.size() && (marks_[gone] & ~kStrictMark) < by) ++gone;
  // A mark's position is below its flag bit, so subtracting keeps the flag.
  for (size_t i = gone; i < marks_.size(); ++i) marks_[i - gone] = marks_[i] - by;
  marks_.resize(marks_.size() - gone);
  markAt_ = markAt_ > gone ? markAt_ - gone : 0;
  scannedEnd_ = scannedEnd_ > by ? scannedEnd_ - by : 0;
}

void FileWriter::DropMarksFrom(size_t from) {
  if (from >= scannedEnd_) return;
  while (!marks_.empty() && (marks_.back() & ~kStrictMark) >= from) marks_.pop_back();
  markAt_ = std::min(markAt_, marks_.size());
  scannedEnd_ = from;
}

size_t FileWriter::MarkedCut(size_t limit, bool bounded, bool final) {
  size_t need = tailStart_ + std::min(limit, chunker_.MaxChunkBytes());
  if (need > scannedEnd_) {
    // Scanning in large stretches, on the workers while the next stretch
    // arrives, keeps this thread's share of it small. Until the file ends,
    // chunks wait for that, also at segment ends: the ends are kept and
    // cut at later just the same. A stretch is taken as soon as the
    // workers are done with it, so that the bytes that came meanwhile
    // (which a hand-over moves) stay few; it is waited for only once the
    // next one is there, and ScanAhead starts that one.
    if (final) {
      ScanTail();
    } else {
      if (scan_->started() &&
          (scan_->Scanned() || tail_->size() - aheadEnd_ >= kScanAheadBytes))
        FinishScan();
      if (need > scannedEnd_) return 0;
    }
  }
  return chunker_.NextCutMarked(tail_->data(), tailStart_, limit, bounded, marks_, &markAt_);
}

void FileWriter::ScanAhead() {
  if (scan_->started() || tail_->size() - scannedEnd_ < kScanAheadBytes) return;
  aheadEnd_ = tail_->size();
  scan_->Start(tail_->data(), std::max(scannedEnd_, kScanWindow - 1), aheadEnd_);
}

void FileWriter::FinishScan() {
  if (!scan_->started()) return;
  const size_t first = marks_.size();
  scan_->Finish(&marks_);
  // Found in a block left since: no mark lies below the bytes moved, and
  // a mark's position is below its flag bit, so subtracting keeps the flag.
  for (size_t i = first; i < marks_.size(); ++i) marks_[i] -= static_cast<uint32_t>(scanShift_);
  scanShift_ = 0;
  scanBlock_.reset();
  scannedEnd_ = aheadEnd_;
}

void FileWriter::ScanTail() {
  FinishScan();
  scan_->Scan(tail_->data(), std::max(scannedEnd_, kScanWindow - 1), tail_->size(), &marks_);
  scannedEnd_ = tail_->size();
}

uint32_t FileWriter::CutAsFarAsKnown() {
  if (!scan_) return 0;
  ScanTail();
  return Drain(false);
}

uint32_t FileWriter::Settle() {
  if (!pipeline_) return 0;
  if (HandOver(true) != 0) return broken_;
  return Broken(pipeline_->Settle());
}

void FileWriter::DropCutChunks(size_t n, ReloadFn reload) {
  n = std::min(n, recipe_.size());
  if (n == 0) return;
  droppedBytes_ = n < starts_.size() ? starts_[n] : frontier_;
  droppedChunks_ += n;
  recipe_.erase(recipe_.begin(), recipe_.begin() + static_cast<std::ptrdiff_t>(n));
  starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(n));
  recipe_.shrink_to_fit();
  starts_.shrink_to_fit();
  reload_ = std::move(reload);
  reader_.Forget();
}

uint32_t FileWriter::ReloadBelow(uint64_t offset) {
  if (droppedChunks_ == 0 || offset >= droppedBytes_) return 0;
  if (Settle() != 0) return broken_;
  std::vector<RecipeChunk> dropped;
  uint32_t result = reload_(&dropped);
  if (result != 0) return Broken(result);
  uint64_t covered = 0;
  std::vector<uint64_t> starts;
  starts.reserve(dropped.size());
  for (const RecipeChunk& chunk : dropped) {
    starts.push_back(covered);
    covered += chunk.location.rawBytes;
  }
  // The index holds another recipe than the one dropped: the file cannot
  // be trusted any more.
  if (dropped.size() != droppedChunks_ || covered != droppedBytes_)
    return Broken(gm_result::kCrcError);
  recipe_.insert(recipe_.begin(), dropped.begin(), dropped.end());
  starts_.insert(starts_.begin(), starts.begin(), starts.end());
  droppedChunks_ = 0;
  droppedBytes_ = 0;
  reader_.Forget();
  return 0;
}

uint32_t FileWriter::Emit(const uint8_t* data, size_t n, std::vector<RecipeChunk>* into) {
  RecipeChunk chunk;
  uint32_t result = sink_->PutChunk(data, n, &chunk);
  if (result != 0) return Broken(result);
  into->push_back(chunk);
  return 0;
}

void FileWriter::Place(uint64_t offset, const uint8_t* data, size_t n) {
  size_t at = tailStart_ + static_cast<size_t>(offset - frontier_);
  // The workers may be reading the bytes past the end of the tail's
  // scanned bytes, and batches those before base_: neither may change or
  // move. A block without room is left for another, with the bytes still
  // to hand over.
  const bool full = tail_->capacity() < at + n;
  if (scan_ && scan_->started() && at != tail_->size()) FinishScan();
  if (pipeline_ && full) {
    // Left for MakeRoom before: the bytes not handed over move now.
    MoveToNewBlock(at + n - tail_->size());
    at = tailStart_ + static_cast<size_t>(offset - frontier_);
  }
  if (scan_) DropMarksFrom(at);
  if (at == tail_->size()) {
    tail_->insert(tail_->end(), data, data + n);  // appending: no zero fill first
  } else {
    if (tail_->size() < at + n) tail_->resize(at + n);
    std::memcpy(tail_->data() + at, data, n);
  }
  size_ = std::max(size_, offset + n);
}

uint32_t FileWriter::Drain(bool final) {
  for (;;) {
    uint64_t available = size_ - frontier_;
    if (available == 0) break;
    size_t limit = static_cast<size_t>(available);
    bool bounded = final;
    auto segment = segmentEnds_.upper_bound(frontier_);
    if (segment != segmentEnds_.end() && *segment <= size_) {
      limit = static_cast<size_t>(*segment - frontier_);
      bounded = true;
    }
    const uint8_t* data = tail_->data() + tailStart_;
    size_t cut = scan_ ? MarkedCut(limit, bounded, final) : chunker_.NextCut(data, limit, bounded);
    if (cut == 0) break;
    if (pipeline_) {
      // A placeholder until the pipeline has stored the chunk.
      recipe_.emplace_back();
      spans_.push_back({tailStart_, static_cast<uint32_t>(cut), recipe_.size() - 1, frontier_});
    } else {
      std::vector<RecipeChunk> one;
      if (Emit(data, cut, &one) != 0) return broken_;
      if (streamValid_) hasher_.AddNow(data, cut);
      recipe_.push_back(one.front());
    }
    starts_.push_back(frontier_);
    frontier_ += cut;
    tailStart_ += cut;
  }
  if (pipeline_) {
    const size_t cutBytes = tailStart_ - base_;
    if (cutBytes >= kBatchBytes || (final && cutBytes > 0)) {
      if (HandOver(final) != 0) return broken_;
    }
    if (scan_ && !final) ScanAhead();
    return 0;
  }
  // Drop the cut bytes once they are most of the buffer, so that moving
  // the tail costs at most as much as the bytes that were cut.
  if (tailStart_ >= kPieceBytes && tailStart_ * 2 >= tail_->size()) {
    tail_->erase(tail_->begin(), tail_->begin() + static_cast<std::ptrdiff_t>(tailStart_));
    tailStart_ = 0;
  }
  return 0;
}

uint32_t FileWriter::Extend(uint64_t to) {
  while (size_ < to) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(to - size_, kPieceBytes));
    if (MakeRoom(size_, piece) != 0) return broken_;
    Place(size_, ZeroPiece(), piece);
    if (Drain(false) != 0) return broken_;
  }
  return 0;
}

uint32_t FileWriter::Rewrite(uint64_t offset, const uint8_t* data, size_t n) {
  // The chunks [first, last] hold the bytes [offset, offset + n), all below
  // frontier_. They are read, patched and cut again; the chunk ends before
  // `first` and after `last` stay where they are.
  if (Settle() != 0 || ReloadBelow(offset) != 0) return broken_;
  size_t first = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                     starts_.begin() - 1);
  size_t last = static_cast<size_t>(
      std::upper_bound(starts_.begin(), starts_.end(), offset + n - 1) - starts_.begin() - 1);
  uint64_t windowStart = starts_[first];
  uint64_t windowEnd = starts_[last] + recipe_[last].location.rawBytes;
  std::vector<uint8_t> window(static_cast<size_t>(windowEnd - windowStart));
  reader_.Forget();
  uint32_t result =
      reader_.Read(recipe_, starts_, windowStart, window.data(), window.size(), sink_);
  if (result != 0) return Broken(result);
  std::memcpy(window.data() + (offset - windowStart), data, n);
  streamValid_ = false;

  std::vector<RecipeChunk> chunks;
  std::vector<uint64_t> chunkStarts;
  size_t at = 0;
  while (at < window.size()) {
    size_t limit = window.size() - at;
    auto segment = segmentEnds_.upper_bound(windowStart + at);
    if (segment != segmentEnds_.end() && *segment < windowEnd)
      limit = static_cast<size_t>(*segment - (windowStart + at));
    size_t cut = chunker_.NextCut(window.data() + at, limit, true);
    if (Emit(window.data() + at, cut, &chunks) != 0) return broken_;
    chunkStarts.push_back(windowStart + at);
    at += cut;
  }
  auto firstChunk = recipe_.begin() + static_cast<std::ptrdiff_t>(first);
  recipe_.erase(firstChunk, recipe_.begin() + static_cast<std::ptrdiff_t>(last + 1));
  recipe_.insert(recipe_.begin() + static_cast<std::ptrdiff_t>(first), chunks.begin(),
                 chunks.end());
  auto firstStart = starts_.begin() + static_cast<std::ptrdiff_t>(first);
  starts_.erase(firstStart, starts_.begin() + static_cast<std::ptrdiff_t>(last + 1));
  starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(first), chunkStarts.begin(),
                 chunkStarts.end());
  reader_.Forget();
  return 0;
}

uint32_t FileWriter::Write(uint64_t offset, const uint8_t* data, size_t n) {
  if (broken_ != 0) return broken_;
  if (offset > kMaxFileBytes || n > kMaxFileBytes - offset) return gm_result::kInvalidParameter;
  if (n == 0) return 0;
  if (offset > size_ && Extend(offset) != 0) return broken_;
  if (offset < size_ && CutAsFarAsKnown() != 0) return broken_;
  if (offset < frontier_) {
    size_t below = static_cast<size_t>(std::min<uint64_t>(offset + n, frontier_) - offset);
    if (Rewrite(offset, data, below) != 0) return broken_;
    offset += below;
    data += below;
    n -= below;
  }
  while (n > 0) {
    size_t piece = std::min(n, kPieceBytes);
    if (MakeRoom(offset, piece) != 0) return broken_;
    Place(offset, data, piece);
    if (Drain(false) != 0) return broken_;
    offset += piece;
    data += piece;
    n -= piece;
  }
  return 0;
}

uint32_t FileWriter::EndSegment() {
  if (broken_ != 0) return broken_;
  if (size_ > 0) segmentEnds_.insert(size_);
  return Drain(false);
}

uint32_t FileWriter::SetSize(uint64_t size) {
  if (broken_ != 0) return broken_;
  if (size > kMaxFileBytes) return gm_result::kInvalidParameter;
  if (size >= size_) return Extend(size);
  if (CutAsFarAsKnown() != 0) return broken_;
  segmentEnds_.erase(segmentEnds_.upper_bound(size), segmentEnds_.end());
  if (size >= frontier_) {
    if (scan_) DropMarksFrom(tailStart_ + static_cast<size_t>(size - frontier_));
    tail_->resize(tailStart_ + static_cast<size_t>(size - frontier_));
    size_ = size;
    return 0;
  }
  // The new end lies in an already cut chunk: that chunk's kept part
  // becomes the tail again.
  if (Settle() != 0 || ReloadBelow(size) != 0) return broken_;
  streamValid_ = false;
  size_t index = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), size) -
                                     starts_.begin() - 1);
  std::vector<uint8_t> kept(static_cast<size_t>(size - starts_[index]));
  if (!kept.empty()) {
    reader_.Forget();
    uint32_t result =
        reader_.Read(recipe_, starts_, starts_[index], kept.data(), kept.size(), sink_);
    if (result != 0) return Broken(result);
  }
  frontier_ = starts_[index];
  recipe_.resize(index);
  starts_.resize(index);
  // Everything is handed over and stored: the kept bytes start a block
  // of their own.
  tail_ = std::make_shared<std::vector<uint8_t>>(std::move(kept));
  tailStart_ = 0;
  base_ = 0;
  spans_.clear();
  if (scan_) DropMarksFrom(0);
  size_ = size;
  reader_.Forget();
  return 0;
}

uint32_t FileWriter::Read(uint64_t offset, uint8_t* out, size_t n, size_t* count) {
  *count = 0;
  if (broken_ != 0) return broken_;
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  // Cut as one thread would have by now, so that what is handed over
  // before the read is the same with any number of threads.
  if (offset < size_ && CutAsFarAsKnown() != 0) return broken_;
  if (offset < frontier_) {
    if (Settle() != 0 || ReloadBelow(offset) != 0) return broken_;
    size_t below = static_cast<size_t>(std::min<uint64_t>(offset + n, frontier_) - offset);
    uint32_t result = reader_.Read(recipe_, starts_, offset, out, below, sink_);
    if (result != 0) return result;
    *count = below;
    offset += below;
    out += below;
    n -= below;
  }
  if (n > 0) {
    std::memcpy(out, tail_->data() + tailStart_ + (offset - frontier_), n);
    *count += n;
  }
  return 0;
}

uint32_t FileWriter::Finish() {
  if (broken_ != 0) return broken_;
  if (Drain(true) != 0) return broken_;
  return Settle();
}

uint32_t FileWriter::WholeContentHash(ContentHash* hash) {
  if (broken_ != 0) return broken_;
  if (Settle() != 0) return broken_;
  if (streamValid_ && frontier_ == size_) {
    *hash = hasher_.Finish();
    streamValid_ = false;
    return 0;
  }
  if (ReloadBelow(0) != 0) return broken_;
  ContentStream stream(hasher_.kind());
  std::vector<uint8_t> piece(kPieceBytes);
  reader_.Forget();
  for (uint64_t at = 0; at < frontier_;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), frontier_ - at));
    uint32_t result = reader_.Read(recipe_, starts_, at, piece.data(), n, sink_);
    if (result != 0) return Broken(result);
    stream.Update(piece.data(), n);
    at += n;
  }
  reader_.Forget();
  *hash = stream.Finish();
  return 0;
}

}  // namespace grainmere_host
