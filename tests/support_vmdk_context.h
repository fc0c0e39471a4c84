// Helpers for tests of the split-file subsystem: VMDK headers built byte by
// byte, clean-up of contexts that no Close will end, and sample files.
#ifndef GRAINMERE_TESTS_SUPPORT_VMDK_CONTEXT_H_
#define GRAINMERE_TESTS_SUPPORT_VMDK_CONTEXT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "filter/grainmere.h"

namespace grainmere {
namespace testing_support {

// The SparseExtentHeader fields the filter reads.
struct SparseHeaderGeometry {
  uint64_t capacity;      // sectors
  uint64_t grainSize;     // sectors
  uint32_t numGTEsPerGT;  // entries per grain table
  uint64_t gdOffset;      // sector of the grain directory
  uint64_t overHead;      // sectors of the header region
};

// A 512-byte header with the magic "KDMV", version 1 and `g`, each field
// written little-endian at its published offset here, independently of the
// filter's own readers.
std::vector<uint8_t> SparseHeaderBytes(const SparseHeaderGeometry& g);

// Stores `value` little-endian at bytes[offset, offset + 4) or
// [offset, offset + 8), growing bytes to reach them.
void PutUint32LE(std::vector<uint8_t>* bytes, size_t offset, uint32_t value);
void PutUint64LE(std::vector<uint8_t>* bytes, size_t offset, uint64_t value);

// Removes every context from filter->HandleContextMap (under mapLock),
// freeing each one's ExtentsMapFile as Close would, for tests that leave
// handles open.
void DiscardContexts(Grainmere* filter);

// The context recorded for `handle`, or null; looked up under mapLock.
VmdkHandleContext* FindContext(Grainmere* filter, uint32_t handle);

// A valid self-relative security descriptor (revision 1, control 0x8004:
// self-relative with a DACL): owner S-1-5-32-544 at 20, group S-1-5-18 at
// 36, a DACL of one entry granting S-1-1-0 at 48; 76 bytes.
std::vector<uint8_t> SelfRelativeDescriptorBytes();

// The whole content of the file at `path`; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace testing_support
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_SUPPORT_VMDK_CONTEXT_H_
