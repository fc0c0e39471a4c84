// Fixed-size chunks: 8 KiB from the previous cut, which is the start of the
// file or the last segment end (or an earlier fixed cut after either).
#include "chunking/chunker.h"

namespace grainmere_host {
namespace {

class FixedChunker final : public Chunker {
 public:
  size_t NextCut(const uint8_t*, size_t n, bool final) const override {
    if (n >= kFixedChunkBytes) return kFixedChunkBytes;
    return final ? n : 0;
  }
  size_t MaxChunkBytes() const override { return kFixedChunkBytes; }
};

}  // namespace

const Chunker& FixedChunkerInstance() {
  static const FixedChunker chunker;
  return chunker;
}

}  // namespace grainmere_host
