// The text descriptor of a VMDK kept in several files: the disk's type and
// the extents it is made of, in disk order.
#ifndef GRAINMERE_JOBS_VMDK_DESCRIPTOR_H_
#define GRAINMERE_JOBS_VMDK_DESCRIPTOR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere_host {

// The most bytes a descriptor file may have.
constexpr uint64_t kMaxDescriptorBytes = 64u << 10;

// True when bytes[0, n) begin the way a VMDK descriptor file begins.
bool LooksLikeVmdkDescriptor(const uint8_t* bytes, size_t n);

// One extent line: ACCESS SECTORS TYPE "FILE" [OFFSET].
struct DescriptorExtent {
  std::string type;          // SPARSE, FLAT, VMFS, ZERO, ... as written
  uint64_t sectors = 0;      // 512-byte sectors of the disk it holds
  std::string fileName;      // as written between the quotes; empty for ZERO
  uint64_t offsetSectors = 0;  // where its data begins in its file (flat kinds)
};

struct VmdkDescriptor {
  std::string createType;  // "twoGbMaxExtentSparse", "monolithicFlat", ...
  bool hasParent = false;  // parentCID names a parent: a delta of another disk
  std::vector<DescriptorExtent> extents;  // in disk order
};

// Parses the descriptor text[0, n): true with *descriptor; false with the
// reason in *why for a text without createType or extent lines, or an
// extent line that cannot be read (named with its line number).
bool ParseVmdkDescriptor(const char* text, size_t n, VmdkDescriptor* descriptor,
                         std::string* why);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_VMDK_DESCRIPTOR_H_
