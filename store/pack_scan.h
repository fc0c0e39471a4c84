// Reading one pack front to back, once: each entry the index names in it
// is verified (its header, its decoding and the hash of what it decodes
// to) from large sequential reads instead of one read per chunk.
#ifndef GRAINMERE_STORE_PACK_SCAN_H_
#define GRAINMERE_STORE_PACK_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "store/pack_store.h"

namespace grainmere_host {

// One pack being scanned. Holds at most one read piece (kPieceBytes, or
// one entry when an entry is larger) and the decoded chunk.
class PackScan {
 public:
  // Bytes asked of the backend at a time.
  static constexpr size_t kPieceBytes = 4u << 20;

  // Pack `pack` of `backend` (which must outlive it), `size` bytes long as
  // listed, decoding with `decoder`.
  PackScan(grainmere_backends::Backend* backend, uint32_t pack, uint64_t size,
           ChunkDecoder* decoder);

  // Verifies the entry of chunk `hash` at `location` (of this pack). Entries
  // are to be given by ascending offset: then every byte of the pack up to
  // the last entry is read once. kOk when the entry holds that chunk;
  // kCorrupt with *error when it lies past the pack's end, the pack's
  // header is not sound or the entry does not hold the chunk; kIoError with
  // *error when the pack cannot be read.
  ChunkReadStatus Verify(const ChunkLocation& location, const ChunkHash& hash,
                         std::string* error);
  // The pack's number.
  uint32_t pack() const { return pack_; }
  // Bytes of the pack read so far.
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  // Makes window_ hold pack bytes [offset, end). False with *error (and
  // *failed the I/O failure) when the pack cannot be read that far.
  bool Hold(uint64_t offset, uint64_t end, std::string* error);

  grainmere_backends::Backend* const backend_;
  const uint32_t pack_;
  const uint64_t size_;
  ChunkDecoder* const decoder_;
  std::vector<uint8_t> window_;  // pack bytes [windowStart_, windowStart_ + window_.size())
  uint64_t windowStart_ = 0;
  uint64_t bytesRead_ = 0;
  int headerSound_ = -1;  // -1 not read yet, 0 not sound, 1 sound
  std::vector<uint8_t> chunk_;  // the entry decoded
  const uint64_t token_ = NewDecodeToken();  // frames decoded by this scan
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_PACK_SCAN_H_
