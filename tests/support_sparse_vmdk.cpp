/*
 * Builds a sparse disk image whose metadata is held in memory and whose grain data is computed on
 * demand. The constructor lays out header, descriptor, directory and tables in header_, whose size
 * then marks where grain data begins for the other methods. ReadAt serves any range from those two
 * sources, and Bytes is one ReadAt over the whole file. Nothing changes after construction, so
 * equal inputs give equal bytes.
 */
#include "tests/support_sparse_vmdk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace grainmere {
namespace testing_support {

namespace {

constexpr uint64_t kDescriptorSector = 1;
constexpr uint64_t kDescriptorSectors = 20;
constexpr uint64_t kDirectorySector = kDescriptorSector + kDescriptorSectors;

void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>* b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Rounds up: 512 bytes take 1 sector, 513 take 2.
uint64_t SectorsFor(uint64_t bytes) { return (bytes + 511) / 512; }

// Eight bytes of grain content: a mix of the seed, the grain and the word.
uint64_t ContentWord(uint64_t seed, uint64_t grain, uint64_t word) {
  // The result depends on nothing but these three inputs, so a byte comes out the same whichever
  // read reaches it and in whatever order.
  uint64_t z = seed ^ (grain * 0x9E3779B97F4A7C15ull) ^ (word * 0xBF58476D1CE4E5B9ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

SparseVmdkImage::SparseVmdkImage(const SparseGeometry& geometry, std::vector<uint64_t> storedGrains,
                                 uint64_t seed)
    : geometry_(geometry), grains_(std::move(storedGrains)), seed_(seed) {
  // Both divisions round up so that a partial last grain or table still counts. For 131073
  // sectors, 128-sector grains give 1025 grains, and 512 entries per table give 3 tables.
  const uint64_t grainCount =
      (geometry_.capacitySectors + geometry_.grainSectors - 1) / geometry_.grainSectors;
  const uint64_t tableCount = (grainCount + geometry_.gtesPerGt - 1) / geometry_.gtesPerGt;
  const uint64_t directorySectors = SectorsFor(tableCount * 4);
  const uint64_t tableSectors = SectorsFor(static_cast<uint64_t>(geometry_.gtesPerGt) * 4);
  const uint64_t firstTable = kDirectorySector + directorySectors;
  const uint64_t metadataEnd = firstTable + tableCount * tableSectors;
  // Grain data has to start on a grain boundary. With those 3 tables of 4 sectors each, the tables
  // start at sector 22 and end at 34, which rounds up to 128.
  const uint64_t overHead =
      (metadataEnd + geometry_.grainSectors - 1) / geometry_.grainSectors * geometry_.grainSectors;
  header_.assign(overHead * 512, 0);

  // SparseExtentHeader.
  Put32(&header_, 0, 0x564D444B);  // "KDMV"
  Put32(&header_, 4, 1);           // version
  Put32(&header_, 8, 1);           // flags: valid new-line detection test
  Put64(&header_, 12, geometry_.capacitySectors);
  Put64(&header_, 20, geometry_.grainSectors);
  Put64(&header_, 28, kDescriptorSector);
  Put64(&header_, 36, kDescriptorSectors);
  Put32(&header_, 44, geometry_.gtesPerGt);
  Put64(&header_, 48, 0);  // no redundant grain directory
  Put64(&header_, 56, kDirectorySector);
  Put64(&header_, 64, overHead);
  // These bytes go with the flag set above: a transfer that rewrites line ends would alter them
  // and so be noticed.
  header_[73] = '\n';
  header_[74] = ' ';
  header_[75] = '\r';
  header_[76] = '\n';

  char descriptor[512];
  int n = std::snprintf(descriptor, sizeof(descriptor),
                        "# Disk DescriptorFile\nversion=1\nCID=%08x\nparentCID=ffffffff\n"
                        "createType=\"monolithicSparse\"\n\n# Extent description\n"
                        "RW %llu SPARSE \"disk.vmdk\"\n\n# The Disk Data Base\n#DDB\n\n"
                        "ddb.virtualHWVersion = \"4\"\nddb.adapterType = \"ide\"\n",
                        static_cast<unsigned>(seed_ & 0xFFFFFFFFu),
                        static_cast<unsigned long long>(geometry_.capacitySectors));
  // Copies the text without its terminator; the rest of the descriptor's sectors stay zero. The
  // text must stay below 512 bytes, because snprintf returns the full length even when it
  // truncates.
  std::memcpy(header_.data() + kDescriptorSector * 512, descriptor, static_cast<size_t>(n));

  for (uint64_t t = 0; t < tableCount; ++t)
    Put32(&header_, static_cast<size_t>(kDirectorySector * 512 + 4 * t),
          static_cast<uint32_t>(firstTable + t * tableSectors));
  // The list position k decides where a grain lies in the file, the grain number which table entry
  // points to it. With overHead 128 and 128-sector grains, grain 600 listed second goes to table
  // 1, entry 88, with sector 256.
  for (size_t k = 0; k < grains_.size(); ++k) {
    uint64_t g = grains_[k];
    uint64_t table = g / geometry_.gtesPerGt, entry = g % geometry_.gtesPerGt;
    uint64_t sector = overHead + k * geometry_.grainSectors;
    Put32(&header_, static_cast<size_t>((firstTable + table * tableSectors) * 512 + 4 * entry),
          static_cast<uint32_t>(sector));
  }
}

void SparseVmdkImage::ReadAt(uint64_t offset, uint8_t* out, size_t length) const {
  const uint64_t end = FileSize();
  // Each pass serves one piece, from the header or from a single grain, so a request may straddle
  // several. The end check comes first because the grain lookup below would otherwise index past
  // grains_.
  while (length > 0) {
    if (offset >= end) {
      std::memset(out, 0, length);
      return;
    }
    if (offset < header_.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, header_.size() - offset));
      std::memcpy(out, header_.data() + offset, n);
      out += n, offset += n, length -= n;
      continue;
    }
    uint64_t k = (offset - header_.size()) / grainBytes();
    uint64_t at = (offset - header_.size()) % grainBytes();
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, grainBytes() - at));
    // A read may start or stop inside a word: at position 13 it takes word 1 from byte 5, then
    // later words from byte 0.
    for (size_t i = 0; i < n;) {
      uint64_t word = ContentWord(seed_, grains_[k], (at + i) / 8);
      for (size_t b = (at + i) % 8; b < 8 && i < n; ++b, ++i) out[i] = static_cast<uint8_t>(word >> (8 * b));
    }
    out += n, offset += n, length -= n;
  }
}

std::vector<uint8_t> SparseVmdkImage::Bytes() const {
  std::vector<uint8_t> out(static_cast<size_t>(FileSize()));
  ReadAt(0, out.data(), out.size());
  return out;
}

uint64_t SparseVmdkImage::LogicalOffsetOf(uint64_t offset) const {
  // Grain data maps back through the list: with a 65536-byte header, 65536-byte grains and grain 3
  // stored first, file offset 65546 gives 3 * 65536 + 10 = 196618.
  if (offset < header_.size() || offset >= FileSize()) return ~static_cast<uint64_t>(0);
  uint64_t k = (offset - header_.size()) / grainBytes();
  return grains_[k] * grainBytes() + (offset - header_.size()) % grainBytes();
}

}  // namespace testing_support
}  // namespace grainmere
