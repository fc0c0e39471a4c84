// Hosted-sparse VMDK images made in memory, for tests, fuzz harnesses and
// benchmarks that need many VMDKs of chosen geometry, or whole disks too
// large to keep: the header region is built once and every other byte is
// computed where it is read.
#ifndef GRAINMERE_TESTS_SUPPORT_SPARSE_VMDK_H_
#define GRAINMERE_TESTS_SUPPORT_SPARSE_VMDK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace grainmere {
namespace testing_support {

// The geometry of a disk.
struct SparseGeometry {
  uint64_t capacitySectors = 0;  // the disk's size in 512-byte sectors
  uint32_t grainSectors = 128;   // sectors per grain
  uint32_t gtesPerGt = 512;      // entries per grain table
};

// One VMDK in the hosted-sparse layout: the 512-byte header at sector 0, a
// text descriptor at sectors 1 to 20, the grain directory at sector 21, the
// grain tables one after another behind it, and from overHead (the end of
// the tables rounded up to a whole grain) the stored grains, in the order
// of their grain numbers. Grain g holds bytes computed from (seed, g).
class SparseVmdkImage {
 public:
  // `storedGrains` lists the grains that hold data, rising, each below the
  // disk's grain count; the others are left unallocated (entry 0).
  SparseVmdkImage(const SparseGeometry& geometry, std::vector<uint64_t> storedGrains,
                  uint64_t seed);

  // Bytes [0, HeaderRegion().size()) of the file: header, descriptor,
  // grain directory and grain tables, padded to overHead sectors.
  const std::vector<uint8_t>& HeaderRegion() const { return header_; }
  // The header's overHead field: sectors before the first grain.
  uint64_t overHeadSectors() const { return header_.size() / 512; }
  // Bytes in one grain.
  uint64_t grainBytes() const { return static_cast<uint64_t>(geometry_.grainSectors) * 512; }
  // The whole file's size.
  uint64_t FileSize() const { return header_.size() + grains_.size() * grainBytes(); }
  // The grains stored, in file order.
  const std::vector<uint64_t>& storedGrains() const { return grains_; }

  // Copies the file's bytes [offset, offset + length) to out; bytes past
  // the end of the file read as 0.
  void ReadAt(uint64_t offset, uint8_t* out, size_t length) const;
  // The whole file (for small images).
  std::vector<uint8_t> Bytes() const;
  // The logical disk offset of the VMDK byte at `offset`, or all ones for
  // a byte of the header region or past the end.
  uint64_t LogicalOffsetOf(uint64_t offset) const;

 private:
  SparseGeometry geometry_;
  std::vector<uint64_t> grains_;
  uint64_t seed_;
  std::vector<uint8_t> header_;  // header_[0, overHead * 512) is the header region
};

}  // namespace testing_support
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_SUPPORT_SPARSE_VMDK_H_
