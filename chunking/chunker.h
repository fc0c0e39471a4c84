// Where a store cuts file bytes into chunks. A cut depends only on the
// bytes since the previous cut, so equal runs of data that start at a cut
// yield equal chunks wherever they lie in a file.
#ifndef GRAINMERE_CHUNKING_CHUNKER_H_
#define GRAINMERE_CHUNKING_CHUNKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chunking/chunker_kind.h"

namespace grainmere_host {

// Chooses chunk ends. Stateless and thread-safe.
class Chunker {
 public:
  virtual ~Chunker() = default;
  // The length of the chunk that begins at data[0], given the bytes
  // data[0, n) that follow the previous cut. `final` says that the data
  // ends at n (a segment end or the end of the file), so the chunk ends at
  // n at the latest. Returns 1..n, or 0 when more bytes are needed to
  // decide (never when `final`, or when n >= MaxChunkBytes(); never for
  // n == 0 either way: 0 then).
  virtual size_t NextCut(const uint8_t* data, size_t n, bool final) const = 0;
  // The longest chunk it ever cuts.
  virtual size_t MaxChunkBytes() const = 0;

  // Content-defined chunkers can find the places where a chunk may end
  // ahead of cutting, in pieces on other threads; cutting from those marks
  // then costs little. A mark is a position (below 2^31) with
  // kStrictMark set when it also meets the condition that applies before
  // the average chunk length. False for chunkers that do not scan.
  virtual bool Scans() const { return false; }
  // Appends, in order, the marks at the positions [from, to) of data
  // (from >= kScanWindow - 1, so that each has its window of bytes before
  // it). Thread-safe.
  virtual void Scan(const uint8_t* data, size_t from, size_t to,
                    std::vector<uint32_t>* marks) const {
    (void)data, (void)from, (void)to, (void)marks;
  }
  // As NextCut for the chunk that begins at base[start] with n bytes
  // following, given `marks` (every mark of base at the positions [start,
  // start + min(n, MaxChunkBytes())), sorted) from *at on; advances *at
  // past the marks it has used. Gives exactly NextCut's cuts.
  virtual size_t NextCutMarked(const uint8_t* base, size_t start, size_t n, bool final,
                               const std::vector<uint32_t>& marks, size_t* at) const {
    (void)marks, (void)at;
    return NextCut(base + start, n, final);
  }
};

// A mark's flag for the stricter condition, and the bytes a mark's
// condition looks back over.
constexpr uint32_t kStrictMark = 1u << 31;
constexpr size_t kScanWindow = 64;

// Fixed 8 KiB chunks.
constexpr size_t kFixedChunkBytes = 8 * 1024;
// Content-defined chunk bounds.
constexpr size_t kCdcMinBytes = 2 * 1024;
constexpr size_t kCdcAverageBytes = 8 * 1024;
constexpr size_t kCdcMaxBytes = 64 * 1024;

// The chunker of `kind`; the same object for every call.
const Chunker& ChunkerFor(ChunkerKind kind);

}  // namespace grainmere_host

#endif  // GRAINMERE_CHUNKING_CHUNKER_H_
