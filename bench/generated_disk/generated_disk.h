// A hosted-sparse VMDK (monolithicSparse) of any capacity whose every byte
// is worked out from a few parameters when it is read: header, descriptor,
// grain directories, grain tables and grains. Nothing is stored, so disks of
// terabytes can be backed up and measured on a machine with little free
// disk. The same parameters always give the same bytes.
//
// The disk is cut into 64 KiB grains and 4 KiB blocks. A grain is allocated
// or not by a hash of the seed and its index; an unallocated grain reads as
// zeros. Each block's bytes come from a pseudo-random stream named by the
// seed, the block and the version of its grain; the version of a grain is
// the last generation (1 to `generation`) that changed it, 0 if none did.
// So generation g differs from generation g-1 exactly in the allocated
// grains that generation g changes.
#ifndef GRAINMERE_BENCH_GENERATED_DISK_GENERATED_DISK_H_
#define GRAINMERE_BENCH_GENERATED_DISK_GENERATED_DISK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace grainmere_bench {

constexpr uint64_t kGeneratedGrainBytes = 64u << 10;
constexpr uint64_t kGeneratedBlockBytes = 4u << 10;

// What a generated disk holds.
struct GeneratedDiskParams {
  uint64_t capacityBytes = 0;     // the disk's size; a positive multiple of 64 KiB
  double allocatedFraction = 1;   // share of grains allocated, 0 to 1
  uint64_t seed = 1;              // names the disk's bytes
  uint32_t generation = 0;        // 0: the first state; each one after changes grains
  double changedFraction = 0.01;  // share of grains each generation changes, 0 to 1
  // 0: every 4 KiB block is unique on the disk and across generations. N:
  // each block is one of N blocks drawn by a hash, so the disk repeats
  // itself (about N * 4 KiB of distinct data whatever its size).
  uint64_t distinctBlocks = 0;
  // Share of each block that is zeros (after its random head), 0 to 1:
  // 0 gives data that does not compress, 0.75 about four to one.
  double zeroFraction = 0;
  std::string extentName = "disk.vmdk";  // the file name the descriptor names
};

// One generated disk. Thread-safe: every const member may be called from
// any number of threads at once.
class GeneratedDisk final {
 public:
  // Checks `params` and works out the layout (one count per grain table,
  // about 8 bytes per 32 MiB of disk, one hash per grain). On success sets
  // *disk and returns true; on bad parameters returns false with the reason
  // in *error and leaves *disk empty.
  static bool Make(const GeneratedDiskParams& params, std::unique_ptr<GeneratedDisk>* disk,
                   std::string* error);

  GeneratedDisk(const GeneratedDisk&) = delete;
  GeneratedDisk& operator=(const GeneratedDisk&) = delete;

  const GeneratedDiskParams& params() const { return params_; }
  // The VMDK file's size in bytes: tables, then the allocated grains.
  uint64_t vmdkBytes() const { return (overheadSectors_ + allocatedGrains_ * kGrainSectors) * 512; }
  // Bytes before the first grain (header, descriptor and tables).
  uint64_t overheadBytes() const { return overheadSectors_ * 512; }
  uint64_t grainCount() const { return grainCount_; }
  uint64_t allocatedGrains() const { return allocatedGrains_; }

  // Fills out[0, n) with the VMDK file's bytes at [offset, offset + n);
  // bytes past its end read as zeros.
  void ReadVmdk(uint64_t offset, uint8_t* out, size_t n) const;
  // Fills out[0, n) with the logical disk's bytes at [offset, offset + n)
  // (what the VMDK holds, unallocated grains as zeros); bytes past the
  // capacity read as zeros.
  void ReadRaw(uint64_t offset, uint8_t* out, size_t n) const;

  // True when grain `grain` (below grainCount()) has a place in the file.
  bool GrainAllocated(uint64_t grain) const;
  // The generation, 0 to params().generation, that last changed grain
  // `grain`.
  uint32_t GrainVersion(uint64_t grain) const;

 private:
  static constexpr uint64_t kGrainSectors = kGeneratedGrainBytes / 512;
  static constexpr uint64_t kTableEntries = 512;  // grains per grain table

  explicit GeneratedDisk(const GeneratedDiskParams& params);
  void ReadMetadataSector(uint64_t sector, uint8_t* out) const;
  void ReadGrain(uint64_t grain, uint64_t from, uint8_t* out, size_t n) const;
  void FillBlock(uint64_t block, uint32_t version, uint8_t* out) const;
  // The place of grain `grain` among the allocated grains (it must be
  // allocated), and the grain at place `rank`.
  uint64_t RankOf(uint64_t grain) const;
  uint64_t GrainAtRank(uint64_t rank) const;

  GeneratedDiskParams params_;
  uint64_t grainCount_ = 0;
  uint64_t tableCount_ = 0;
  uint64_t dirSectors_ = 0;         // sectors of one grain directory
  uint64_t redundantDirSector_ = 0;  // then its tables, then the primary directory
  uint64_t primaryDirSector_ = 0;   // then its tables
  uint64_t overheadSectors_ = 0;
  uint64_t allocatedGrains_ = 0;
  // tableRanks_[t] is the number of allocated grains before table t;
  // tableRanks_[tableCount_] is allocatedGrains_.
  std::vector<uint64_t> tableRanks_;
  std::string descriptor_;  // the descriptor text, within 20 sectors
};

}  // namespace grainmere_bench

#endif  // GRAINMERE_BENCH_GENERATED_DISK_GENERATED_DISK_H_
