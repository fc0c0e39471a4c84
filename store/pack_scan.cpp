// Reading one pack front to back, once, verifying the entries the index
// names in it.
#include "store/pack_scan.h"

#include <algorithm>
#include <cstring>

namespace grainmere_host {

PackScan::PackScan(grainmere_backends::Backend* backend, uint32_t pack, uint64_t size,
                   ChunkDecoder* decoder)
    : backend_(backend), pack_(pack), size_(size), decoder_(decoder) {}

bool PackScan::Hold(uint64_t offset, uint64_t end, std::string* error) {
  const uint64_t windowEnd = windowStart_ + window_.size();
  if (offset >= windowStart_ && end <= windowEnd) return true;
  // Keep what is held of [offset, end) and read on from where the window
  // ends, a whole piece at a time; an entry before the window (which only
  // a damaged index gives) is read again on its own.
  uint64_t readFrom = windowEnd;
  if (offset >= windowStart_ && offset < windowEnd) {
    window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(offset - windowStart_));
  } else {
    window_.clear();
    readFrom = offset;
  }
  windowStart_ = offset;
  const uint64_t readTo = std::min(size_, std::max(end, readFrom + kPieceBytes));
  const size_t n = static_cast<size_t>(readTo - readFrom);
  const size_t held = window_.size();
  window_.resize(held + n);
  size_t got = 0;
  grainmere_backends::BackendError failed;
  if (!backend_->Get(PackStore::PackKey(pack_), readFrom, window_.data() + held, n, &got,
                     &failed)) {
    window_.resize(held);
    *error = failed.text;
    return false;
  }
  bytesRead_ += got;
  window_.resize(held + got);
  if (got != n) {
    *error = "pack " + PackStore::PackFileName(pack_) + " ended at " +
             std::to_string(readFrom + got) + " bytes while it was read";
    return false;
  }
  return true;
}

ChunkReadStatus PackScan::Verify(const ChunkLocation& location, const ChunkHash& hash,
                                 std::string* error) {
  const std::string name = PackStore::PackFileName(pack_);
  if (headerSound_ < 0) {
    uint8_t header[kPackHeaderBytes] = {};
    bool read = size_ >= kPackHeaderBytes && Hold(0, kPackHeaderBytes, error);
    if (read) std::memcpy(header, window_.data(), sizeof header);
    if (!read && size_ >= kPackHeaderBytes) return ChunkReadStatus::kIoError;
    headerSound_ = read && PackStore::HeaderSound(header, sizeof header) ? 1 : 0;
  }
  if (headerSound_ == 0) {
    *error = "pack " + name + " does not begin as a pack";
    return ChunkReadStatus::kCorrupt;
  }
  const uint64_t end = location.offset + kPackEntryHeaderBytes + location.storedBytes;
  if (location.offset < kPackHeaderBytes || end > size_) {
    *error = "pack " + name + " ends at " + std::to_string(size_) +
             " bytes, before the entry at offset " + std::to_string(location.offset) +
             " that the index names";
    return ChunkReadStatus::kCorrupt;
  }
  if (!Hold(location.offset, end, error)) return ChunkReadStatus::kIoError;
  chunk_.resize(location.rawBytes);
  const uint8_t* entry = window_.data() + (location.offset - windowStart_);
  // The chunks of one frame entry come one after the other: it is decoded
  // once, kept under this scan's token.
  if (!PackStore::DecodeEntry(entry, location, hash, decoder_, chunk_.data(), token_)) {
    *error = "pack " + name + " does not hold chunk " + hash.Hex().substr(0, 16) +
             " intact at offset " + std::to_string(location.offset);
    return ChunkReadStatus::kCorrupt;
  }
  return ChunkReadStatus::kOk;
}

}  // namespace grainmere_host
