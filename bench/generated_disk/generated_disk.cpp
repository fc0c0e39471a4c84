/*
 * Computes any byte range of a sparse VMDK, or of the logical disk inside it, from hashes of a few
 * parameters, so reads need neither storage nor a fixed order. Make checks the parameters, lays
 * out the sectors and counts the allocated grains before each table; after that nothing changes
 * and the reads share only this fixed state. ReadVmdk sends offsets below the overhead to
 * ReadMetadataSector and the others through GrainAtRank to ReadGrain, while ReadRaw goes straight
 * from offset to grain. Both paths end in FillBlock, so the two views agree. The grain tables
 * place grains by RankOf, which must stay the inverse of GrainAtRank.
 */
#include "bench/generated_disk/generated_disk.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "protocol/little_endian.h"

namespace grainmere_bench {
namespace {

using grainmere::WriteUint32LE;
using grainmere::WriteUint64LE;

constexpr uint64_t kDescriptorSector = 1;
constexpr uint64_t kDescriptorSectors = 20;
constexpr uint64_t kBlocksPerGrain = kGeneratedGrainBytes / kGeneratedBlockBytes;
// The largest sector number a 32-bit grain-table entry can hold.
constexpr uint64_t kMaxEntrySector = 0xFFFFFFFFu;

// What each hash is for, so that no two uses share a stream.
enum HashTag : uint64_t {
  // These values enter every hash, so renumbering one changes the bytes of the disks generated
  // with it.
  kTagAllocated = 1,
  kTagChanged = 2,
  kTagBlock = 3,
  kTagPick = 4,
  kTagRepeated = 5,
  kTagContentId = 6,
};

// The finaliser of splitmix64: a bijection of 64-bit values that spreads
// every input bit over every output bit.
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The order of a and b matters: a is mixed in before b is added, so swapping a grain and a
// generation names a different value. The odd multiplier spreads the small tags over all 64 bits
// before they meet the seed.
inline uint64_t Hash(uint64_t seed, uint64_t tag, uint64_t a, uint64_t b) {
  return Mix(Mix(Mix(seed ^ (tag * 0x9E3779B97F4A7C15ull)) ^ a) + b);
}

// One word of a block's stream, from the stream's counter: one multiply,
// which is enough to leave nothing that a compressor or a chunker finds
// (the counter's start is a full Mix of the block's name).
inline uint64_t StreamWord(uint64_t counter) {
  // The low bits of a product depend only on the low bits of its factors, so high bits are folded
  // down both before and after the multiply.
  uint64_t z = (counter ^ (counter >> 31)) * 0xD6E8FEB86659FD93ull;
  return z ^ (z >> 32);
}

// A hash as a number in [0, 1).
inline double Unit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// Unit stays below 1, so a fraction of 1 accepts every hash and 0 accepts none; the first tests
// settle those two cases without the conversion.
inline bool Below(uint64_t h, double fraction) {
  return fraction >= 1 || (fraction > 0 && Unit(h) < fraction);
}

// Rounds up: 279 over 128 gives 3. b must not be 0, and a + b - 1 must fit in 64 bits.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

GeneratedDisk::GeneratedDisk(const GeneratedDiskParams& params) : params_(params) {}

bool GeneratedDisk::Make(const GeneratedDiskParams& params, std::unique_ptr<GeneratedDisk>* disk,
                         std::string* error) {
  disk->reset();
  // A NaN fails both comparisons, so it is refused along with values out of range.
  auto fraction = [](double f) { return f >= 0 && f <= 1; };
  if (params.capacityBytes == 0 || params.capacityBytes % kGeneratedGrainBytes != 0) {
    *error = "the capacity must be a positive multiple of 64 KiB (" +
             std::to_string(params.capacityBytes) + ")";
    return false;
  }
  if (!fraction(params.allocatedFraction) || !fraction(params.changedFraction) ||
      !fraction(params.zeroFraction)) {
    *error = "fractions must lie from 0 to 1";
    return false;
  }
  // The name goes between quotes on one descriptor line, so a quote or line end would break the
  // syntax. The length limit also keeps the whole text within the 1024-byte buffer below.
  if (params.extentName.empty() || params.extentName.size() > 255 ||
      params.extentName.find_first_of("\"\r\n") != std::string::npos) {
    *error = "the extent name must be 1 to 255 characters without quotes or line ends";
    return false;
  }

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<GeneratedDisk> made(new GeneratedDisk(params));
  GeneratedDisk& d = *made;
  d.grainCount_ = params.capacityBytes / kGeneratedGrainBytes;
  d.tableCount_ = CeilDiv(d.grainCount_, kTableEntries);
  d.dirSectors_ = CeilDiv(d.tableCount_ * 4, 512);
  // Tables are stored whole, 4 sectors each, even if the last covers fewer grains. A 1 GiB disk
  // has 16384 grains, so 32 tables, 1 directory sector and 128 table sectors.
  const uint64_t tableSectors = d.tableCount_ * kTableEntries * 4 / 512;
  // The layout of a converted disk: the redundant directory and its tables
  // after the descriptor, then the primary directory and its tables, then
  // the grains from the next grain boundary on.
  d.redundantDirSector_ = kDescriptorSector + kDescriptorSectors;
  d.primaryDirSector_ = d.redundantDirSector_ + d.dirSectors_ + tableSectors;
  const uint64_t tablesEnd = d.primaryDirSector_ + d.dirSectors_ + tableSectors;
  // For 1 GiB the directories start at sectors 21 and 150 and the tables end at 279, which rounds
  // up to 384. The sectors between read as zeros.
  d.overheadSectors_ = CeilDiv(tablesEnd, kGrainSectors) * kGrainSectors;

  // One entry more than there are tables, for the total. GrainAllocated needs only params_, so it
  // can be called while the rest is still being worked out.
  d.tableRanks_.resize(d.tableCount_ + 1);
  uint64_t rank = 0;
  for (uint64_t t = 0; t < d.tableCount_; ++t) {
    d.tableRanks_[t] = rank;
    const uint64_t end = std::min(d.grainCount_, (t + 1) * kTableEntries);
    for (uint64_t g = t * kTableEntries; g < end; ++g) rank += d.GrainAllocated(g) ? 1 : 0;
  }
  d.tableRanks_[d.tableCount_] = rank;
  d.allocatedGrains_ = rank;
  // Tests the first sector of the last allocated grain, the largest value a table will hold.
  // Without the rank > 0 test, rank - 1 would wrap on a disk with no allocated grains.
  if (rank > 0 && d.overheadSectors_ + (rank - 1) * kGrainSectors > kMaxEntrySector) {
    *error = "the allocated grains reach past what 32-bit grain-table entries address (" +
             std::to_string(rank) + " grains)";
    return false;
  }

  const uint64_t capacitySectors = params.capacityBytes / 512;
  // 1 GiB is 2097152 sectors, which gives 2080 cylinders of 16 * 63 sectors; larger disks stop at
  // 16383.
  const uint64_t cylinders = std::min<uint64_t>(capacitySectors / (16 * 63), 16383);
  char text[1024];
  std::snprintf(text, sizeof text,
                "# Disk DescriptorFile\n"
                "version=1\n"
                "CID=%08" PRIx32 "\n"
                "parentCID=ffffffff\n"
                "createType=\"monolithicSparse\"\n"
                "\n"
                "# Extent description\n"
                "RW %" PRIu64 " SPARSE \"%s\"\n"
                "\n"
                "# The Disk Data Base\n"
                "#DDB\n"
                "\n"
                "ddb.virtualHWVersion = \"4\"\n"
                "ddb.geometry.cylinders = \"%" PRIu64 "\"\n"
                "ddb.geometry.heads = \"16\"\n"
                "ddb.geometry.sectors = \"63\"\n"
                "ddb.adapterType = \"ide\"\n",
                static_cast<uint32_t>(Hash(params.seed, kTagContentId, params.generation, 0)),
                capacitySectors, params.extentName.c_str(), cylinders);
  d.descriptor_ = text;
  *disk = std::move(made);
  return true;
}

bool GeneratedDisk::GrainAllocated(uint64_t grain) const {
  // The generation is left out of the hash, so all generations of a disk allocate the same grains
  // and place them at the same sectors.
  return Below(Hash(params_.seed, kTagAllocated, grain, 0), params_.allocatedFraction);
}

uint32_t GeneratedDisk::GrainVersion(uint64_t grain) const {
  // Searches from the newest generation down, so the first hit is the last change. Each test
  // depends on g and not on the disk's own generation, so a later generation keeps the earlier
  // ones' history. An unchanged grain costs one hash per generation.
  for (uint32_t g = params_.generation; g > 0; --g)
    if (Below(Hash(params_.seed, kTagChanged, grain, g), params_.changedFraction)) return g;
  return 0;
}

uint64_t GeneratedDisk::RankOf(uint64_t grain) const {
  const uint64_t table = grain / kTableEntries;
  uint64_t rank = tableRanks_[table];
  // Counts only grains before this one, at most 511 hashes. For an unallocated grain the result is
  // the rank of the next allocated one, which ReadMetadataSector relies on when a sector starts
  // with such a grain.
  for (uint64_t g = table * kTableEntries; g < grain; ++g) rank += GrainAllocated(g) ? 1 : 0;
  return rank;
}

uint64_t GeneratedDisk::GrainAtRank(uint64_t rank) const {
  // The last table whose first allocated grain comes at or before `rank`.
  const auto after = std::upper_bound(tableRanks_.begin(), tableRanks_.end() - 1, rank);
  // Tables without allocated grains repeat their successor's count, and upper_bound passes over
  // them: with counts 0, 3, 3 and total 5, rank 3 lands in table 2, not the empty table 1.
  const uint64_t table = static_cast<uint64_t>(after - tableRanks_.begin()) - 1;
  uint64_t left = rank - tableRanks_[table];
  // The loop has no end test, so rank must be below allocatedGrains_; ReadVmdk ensures this by
  // handling offsets past the end first.
  for (uint64_t g = table * kTableEntries;; ++g) {
    if (!GrainAllocated(g)) continue;
    if (left == 0) return g;
    --left;
  }
}

void GeneratedDisk::FillBlock(uint64_t block, uint32_t version, uint8_t* out) const {
  uint64_t stream;
  if (params_.distinctBlocks == 0) {
    stream = Hash(params_.seed, kTagBlock, block, version);
  } else {
    // Position and version only choose one of the picks, and the bytes follow from the pick alone,
    // so equal picks give identical blocks. A new version may draw the same pick and leave the
    // block unchanged.
    const uint64_t pick = Hash(params_.seed, kTagPick, block, version) % params_.distinctBlocks;
    stream = Hash(params_.seed, kTagRepeated, pick, 0);
  }
  // out[0, randomBytes) is the block's random head, the rest zeros.
  const uint64_t zeros = static_cast<uint64_t>(params_.zeroFraction * kGeneratedBlockBytes) / 8 * 8;
  // The zeros were rounded down to a multiple of 8, so the 8-byte writes below fill the head
  // exactly: a zeroFraction of 0.75 gives 3072 zeros after 1024 random bytes.
  const uint64_t randomBytes = kGeneratedBlockBytes - zeros;
  for (uint64_t i = 0; i < randomBytes; i += 8) {
    stream += 0x9E3779B97F4A7C15ull;
    // Stored little-endian; a plain copy on the hosts this runs on (the
    // byte-by-byte helper costs four times the generation here).
    uint64_t word = StreamWord(stream);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(out + i, &word, 8);
  }
  std::memset(out + randomBytes, 0, zeros);
}

// The range must stay inside one grain, since the version is looked up once; both callers clip it.
void GeneratedDisk::ReadGrain(uint64_t grain, uint64_t from, uint8_t* out, size_t n) const {
  const uint32_t version = GrainVersion(grain);
  uint8_t scratch[kGeneratedBlockBytes];
  while (n > 0) {
    // Blocks are numbered by their place on the logical disk, not in the file.
    const uint64_t block = grain * kBlocksPerGrain + from / kGeneratedBlockBytes;
    const uint64_t within = from % kGeneratedBlockBytes;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, kGeneratedBlockBytes - within));
    if (within == 0 && take == kGeneratedBlockBytes) {
      FillBlock(block, version, out);
    } else {
      // A block is generated whole even for a few bytes. Reading 10000 bytes from 5000 copies 3192
      // out of block 1, fills block 2 directly and copies 2712 out of block 3.
      FillBlock(block, version, scratch);
      std::memcpy(out, scratch + within, take);
    }
    out += take;
    from += take;
    n -= take;
  }
}

void GeneratedDisk::ReadMetadataSector(uint64_t sector, uint8_t* out) const {
  // Cleared first because several cases below write only part of the sector, or nothing:
  // unallocated entries, the descriptor's tail and the padding before the grains.
  std::memset(out, 0, 512);
  if (sector == 0) {
    std::memcpy(out, "KDMV", 4);
    WriteUint32LE(out + 4, 1);  // version
    WriteUint32LE(out + 8, 3);  // valid line-end test, redundant directory in use
    WriteUint64LE(out + 12, params_.capacityBytes / 512);
    WriteUint64LE(out + 20, kGrainSectors);
    WriteUint64LE(out + 28, kDescriptorSector);
    WriteUint64LE(out + 36, kDescriptorSectors);
    WriteUint32LE(out + 44, static_cast<uint32_t>(kTableEntries));
    WriteUint64LE(out + 48, redundantDirSector_);
    WriteUint64LE(out + 56, primaryDirSector_);
    WriteUint64LE(out + 64, overheadSectors_);
    out[72] = 0;  // clean shutdown
    out[73] = '\n';
    out[74] = ' ';
    out[75] = '\r';
    out[76] = '\n';
    // out[77, 79): compression 0, none.
    return;
  }
  if (sector < kDescriptorSector + kDescriptorSectors) {
    const uint64_t at = (sector - kDescriptorSector) * 512;
    if (at < descriptor_.size())
      std::memcpy(out, descriptor_.data() + at, std::min<uint64_t>(512, descriptor_.size() - at));
    return;
  }
  // Must match the formula in Make, or the tables would not lie where the directories point.
  const uint64_t tableSectors = tableCount_ * kTableEntries * 4 / 512;
  for (uint64_t dir : {redundantDirSector_, primaryDirSector_}) {
    const uint64_t tablesStart = dir + dirSectors_;
    if (sector >= dir && sector < tablesStart) {
      // Directory entries: the sector of each of this directory's tables.
      const uint64_t first = (sector - dir) * 128;
      for (uint64_t i = 0; i < 128 && first + i < tableCount_; ++i)
        WriteUint32LE(out + 4 * i, static_cast<uint32_t>(tablesStart + (first + i) * 4));
      return;
    }
    if (sector >= tablesStart && sector < tablesStart + tableSectors) {
      // Table entries: the sector of each allocated grain, 0 for the others.
      const uint64_t firstGrain = (sector - tablesStart) * 128;
      // The last table can reach past the disk's last grain; those entries stay 0.
      if (firstGrain >= grainCount_) return;
      // Ranked once for the sector and then counted up, which avoids a RankOf call for each of the
      // 128 entries.
      uint64_t rank = RankOf(firstGrain);
      for (uint64_t i = 0; i < 128 && firstGrain + i < grainCount_; ++i) {
        if (!GrainAllocated(firstGrain + i)) continue;
        WriteUint32LE(out + 4 * i, static_cast<uint32_t>(overheadSectors_ + rank * kGrainSectors));
        ++rank;
      }
      return;
    }
  }
}

void GeneratedDisk::ReadVmdk(uint64_t offset, uint8_t* out, size_t n) const {
  const uint64_t overhead = overheadBytes();
  const uint64_t end = vmdkBytes();
  uint8_t sector[512];
  while (n > 0) {
    size_t take;
    // Tested before the others, so with no allocated grains, where the end equals the overhead,
    // nothing reaches GrainAtRank.
    if (offset >= end) {
      take = n;
      std::memset(out, 0, take);
    } else if (offset < overhead) {
      const uint64_t within = offset % 512;
      take = static_cast<size_t>(std::min<uint64_t>(n, 512 - within));
      ReadMetadataSector(offset / 512, sector);
      std::memcpy(out, sector + within, take);
    } else {
      // Allocated grains are packed without gaps, so the distance past the overhead gives the
      // rank: 70000 bytes past it is rank 1, byte 4464.
      const uint64_t rank = (offset - overhead) / kGeneratedGrainBytes;
      const uint64_t within = (offset - overhead) % kGeneratedGrainBytes;
      take = static_cast<size_t>(std::min<uint64_t>(n, kGeneratedGrainBytes - within));
      ReadGrain(GrainAtRank(rank), within, out, take);
    }
    out += take;
    offset += take;
    n -= take;
  }
}

void GeneratedDisk::ReadRaw(uint64_t offset, uint8_t* out, size_t n) const {
  while (n > 0) {
    const uint64_t grain = offset / kGeneratedGrainBytes;
    const uint64_t within = offset % kGeneratedGrainBytes;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, kGeneratedGrainBytes - within));
    // The bound is needed because the hash would also call grains past the capacity allocated.
    if (grain < grainCount_ && GrainAllocated(grain)) {
      ReadGrain(grain, within, out, take);
    } else {
      std::memset(out, 0, take);
    }
    out += take;
    offset += take;
    n -= take;
  }
}

}  // namespace grainmere_bench
