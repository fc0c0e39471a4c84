// The fields of the VMDK hosted-sparse SparseExtentHeader that the filter
// uses, read from and written to a 512-byte header copy, little-endian.
// No field is validated: magic, version and flags are taken as they come.
#ifndef GRAINMERE_VMDK_SPARSE_HEADER_H_
#define GRAINMERE_VMDK_SPARSE_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "protocol/little_endian.h"

namespace grainmere {

// Byte offsets of the fields inside the header.
constexpr size_t kCapacityOffset = 12;      // u64, disk capacity in sectors
constexpr size_t kGrainSizeOffset = 20;     // u64, grain size in sectors
constexpr size_t kNumGTEsPerGTOffset = 44;  // u32, entries per grain table
constexpr size_t kGdOffsetOffset = 56;      // u64, sector of the grain directory
constexpr size_t kOverHeadOffset = 64;      // u64, sectors of the header region

// Bytes per sector.
constexpr uint64_t kSectorSize = 512;

// header[0, 512) is a header copy in each of these.
inline uint64_t HeaderCapacity(const unsigned char* header) {
  return ReadUint64LE(header + kCapacityOffset);
}
inline uint64_t HeaderGrainSize(const unsigned char* header) {
  return ReadUint64LE(header + kGrainSizeOffset);
}
inline uint32_t HeaderNumGTEsPerGT(const unsigned char* header) {
  return ReadUint32LE(header + kNumGTEsPerGTOffset);
}
inline uint64_t HeaderGdOffset(const unsigned char* header) {
  return ReadUint64LE(header + kGdOffsetOffset);
}
inline uint64_t HeaderOverHead(const unsigned char* header) {
  return ReadUint64LE(header + kOverHeadOffset);
}
// The grain size in bytes, grainSize x 512 from grainSize's low 32 bits,
// computed in 32 bits as the on-disk entries are: grains and sectors above
// 4 GiB cannot be expressed. 0 for a header without a usable grain size.
inline uint32_t HeaderGrainBytes(const unsigned char* header) {
  return static_cast<uint32_t>(HeaderGrainSize(header)) * static_cast<uint32_t>(kSectorSize);
}
inline void SetHeaderOverHead(unsigned char* header, uint64_t overHead) {
  WriteUint64LE(header + kOverHeadOffset, overHead);
}

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_SPARSE_HEADER_H_
