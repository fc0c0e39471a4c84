// Recognises a hosted-sparse VMDK by its 512-byte header.
#ifndef GRAINMERE_JOBS_VMDK_PROBE_H_
#define GRAINMERE_JOBS_VMDK_PROBE_H_

#include <cstdint>
#include <string>

namespace grainmere_host {

// The header fields the host looks at.
struct VmdkFacts {
  uint64_t capacitySectors = 0;  // the disk's size in 512-byte sectors
  uint64_t grainSectors = 0;     // sectors per grain
  uint64_t overHeadSectors = 0;  // sectors before the first grain
};

// True when header[0, 512), from a file of `fileSize` bytes, is the header
// of an uncompressed hosted-sparse VMDK (magic "KDMV", version 1 to 3,
// non-zero capacity, grain size, grain-table size and overhead, and an
// overhead that lies inside the file). Otherwise false with the reason in
// *why.
bool ProbeHostedSparseVmdk(const uint8_t* header, uint64_t fileSize, VmdkFacts* facts,
                           std::string* why);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_VMDK_PROBE_H_
