// Where a store cuts file bytes into chunks. A cut depends only on the
// bytes since the previous cut, so equal runs of data that start at a cut
// yield equal chunks wherever they lie in a file.
#ifndef GRAINMERE_HOST_CHUNKER_H_
#define GRAINMERE_HOST_CHUNKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/chunker_kind.h"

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
};

// Fixed 8 KiB chunks.
constexpr size_t kFixedChunkBytes = 8 * 1024;
// Content-defined chunk bounds.
constexpr size_t kCdcMinBytes = 2 * 1024;
constexpr size_t kCdcAverageBytes = 8 * 1024;
constexpr size_t kCdcMaxBytes = 64 * 1024;

// The chunker of `kind`; the same object for every call.
const Chunker& ChunkerFor(ChunkerKind kind);

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_CHUNKER_H_
