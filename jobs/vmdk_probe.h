// Recognises a hosted-sparse VMDK by its 512-byte header, and checks that
// the grain directory and tables it names lie inside the file.
#ifndef GRAINMERE_JOBS_VMDK_PROBE_H_
#define GRAINMERE_JOBS_VMDK_PROBE_H_

#include <cstdint>
#include <string>

#include "platform/host/host_file.h"

namespace grainmere_host {

// The header fields the host looks at.
struct VmdkFacts {
  uint64_t capacitySectors = 0;  // the disk's size in 512-byte sectors
  uint64_t grainSectors = 0;     // sectors per grain
  uint64_t overHeadSectors = 0;  // sectors before the first grain
  uint32_t tableEntries = 0;     // entries of each grain table
  uint64_t directorySector = 0;  // where the grain directory begins
  bool compressed = false;       // stream-optimized: its grains are compressed
};

// True when header[0, 512) begins with the hosted-sparse magic "KDMV".
bool HasSparseMagic(const uint8_t* header, uint64_t fileSize);

// True when header[0, 512), from a file of `fileSize` bytes, is the header
// of an uncompressed hosted-sparse VMDK (magic "KDMV", version 1 to 3,
// capacity of 1 sector to 2^32 grains, grain size of 1 to 65536 sectors,
// 1 to 65536 entries per grain table, an overhead and a grain directory
// that lie inside the file). Otherwise false with the reason in *why;
// *facts is filled as far as the header was read, `compressed` included.
bool ProbeHostedSparseVmdk(const uint8_t* header, uint64_t fileSize, VmdkFacts* facts,
                           std::string* why);

// Reads the grain directory and every grain table of the probed VMDK in
// `file` (of `fileSize` bytes): true when each lies inside the file and
// every grain they name lies inside it too. Otherwise false with the
// first one that does not (a grain by its number and disk offset), or the
// read that failed, in *why.
bool CheckGrainTables(const HostFile& file, uint64_t fileSize, const VmdkFacts& facts,
                      std::string* why);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_VMDK_PROBE_H_
