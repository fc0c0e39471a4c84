// Content-defined chunks with a Gear rolling hash and normalised cut
// conditions: no cut in the first 2 KiB, a strict condition (15 hash bits
// zero) up to 8 KiB, a loose one (11 bits) after it, and a forced cut at
// 64 KiB. The gear table and the masks are part of the store's format:
// changing them changes every chunk boundary, so they never change.
#include <array>
#include <cstdint>
#include <vector>

#include "chunking/chunker.h"

namespace grainmere_host {
namespace {

// splitmix64, to fill the table from one fixed seed.
constexpr uint64_t SplitMix(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr std::array<uint64_t, 256> MakeGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x6772616E6D657265ull;
  for (size_t i = 0; i < table.size(); ++i) table[i] = SplitMix(state);
  return table;
}

constexpr std::array<uint64_t, 256> kGear = MakeGearTable();

// The hash shifts left once per byte, so its top bits depend on the most
// recent 64 bytes: the masks take bits from the top.
constexpr uint64_t kMaskStrict = 0xFFFE000000000000ull;  // 15 bits
constexpr uint64_t kMaskLoose = 0xFFE0000000000000ull;   // 11 bits

class CdcChunker final : public Chunker {
 public:
  size_t NextCut(const uint8_t* data, size_t n, bool final) const override {
    if (n <= kCdcMinBytes) return final ? n : 0;
    size_t barrier = n < kCdcMaxBytes ? n : kCdcMaxBytes;
    size_t normal = barrier < kCdcAverageBytes ? barrier : kCdcAverageBytes;
    uint64_t hash = 0;
    size_t i = kCdcMinBytes;
    for (; i < normal; ++i) {
      hash = (hash << 1) + kGear[data[i]];
      if ((hash & kMaskStrict) == 0) return i + 1;
    }
    for (; i < barrier; ++i) {
      hash = (hash << 1) + kGear[data[i]];
      if ((hash & kMaskLoose) == 0) return i + 1;
    }
    if (barrier == kCdcMaxBytes) return kCdcMaxBytes;
    return final ? n : 0;
  }
  size_t MaxChunkBytes() const override { return kCdcMaxBytes; }

  bool Scans() const override { return true; }

  // Past its first kScanWindow - 1 bytes, NextCut's hash at position i is
  // the hash of the window data[i - 63, i] alone, whatever came before;
  // the marks are the positions where that window hash meets the loose
  // mask (the strict mask's bits are among the loose one's).
  void Scan(const uint8_t* data, size_t from, size_t to,
            std::vector<uint32_t>* marks) const override {
    uint64_t hash = 0;
    for (size_t i = from - (kScanWindow - 1); i < from; ++i) hash = (hash << 1) + kGear[data[i]];
    for (size_t i = from; i < to; ++i) {
      hash = (hash << 1) + kGear[data[i]];
      if ((hash & kMaskLoose) == 0)
        marks->push_back(static_cast<uint32_t>(i) | ((hash & kMaskStrict) == 0 ? kStrictMark : 0));
    }
  }

  size_t NextCutMarked(const uint8_t* base, size_t start, size_t n, bool final,
                       const std::vector<uint32_t>& marks, size_t* at) const override {
    if (n <= kCdcMinBytes) return final ? n : 0;
    size_t barrier = n < kCdcMaxBytes ? n : kCdcMaxBytes;
    size_t normal = barrier < kCdcAverageBytes ? barrier : kCdcAverageBytes;
    // The first positions after the skipped bytes hash fewer bytes than a
    // window: they are hashed here, as NextCut does.
    const uint8_t* data = base + start;
    size_t windowed = kCdcMinBytes + kScanWindow - 1;
    size_t partial = normal < windowed ? normal : windowed;
    uint64_t hash = 0;
    for (size_t i = kCdcMinBytes; i < partial; ++i) {
      hash = (hash << 1) + kGear[data[i]];
      if ((hash & kMaskStrict) == 0) return i + 1;
    }
    size_t k = *at;
    while (k < marks.size() && (marks[k] & ~kStrictMark) < start + windowed) ++k;
    for (; k < marks.size(); ++k) {
      size_t i = (marks[k] & ~kStrictMark) - start;
      if (i >= barrier) break;
      if (i >= normal || (marks[k] & kStrictMark) != 0) {
        *at = k + 1;
        return i + 1;
      }
    }
    if (barrier == kCdcMaxBytes || final) *at = k;
    if (barrier == kCdcMaxBytes) return kCdcMaxBytes;
    return final ? n : 0;
  }
};

}  // namespace

const Chunker& CdcChunkerInstance() {
  static const CdcChunker chunker;
  return chunker;
}

}  // namespace grainmere_host
