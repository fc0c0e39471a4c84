#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/security_descriptor_copy.h"

namespace grainmere {

namespace {

// The self-relative layout, all fields little-endian:
//   0 revision (1)  1 reserved  2 control (16-bit)
//   4 owner offset  8 group offset  12 SACL offset  16 DACL offset (32-bit)
// An offset of 0 means the part is absent. A SID is: revision (1),
// sub-authority count n (at most 15), a 6-byte authority, n 32-bit
// sub-authorities. An ACL is: revision, reserved, 16-bit size of the whole
// ACL, 16-bit entry count, 16-bit reserved.
constexpr uint32_t kHeaderBytes = 20;
constexpr uint8_t kDescriptorRevision = 1;
constexpr uint16_t kSelfRelative = 0x8000;
constexpr uint16_t kSaclPresent = 0x0010;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint8_t kSidRevision = 1;
constexpr uint8_t kMaxSubAuthorities = 15;
constexpr uint32_t kSidFixedBytes = 8;
constexpr uint8_t kMinAclRevision = 2;
constexpr uint8_t kMaxAclRevision = 4;
constexpr uint32_t kAclHeaderBytes = 8;

uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// True when [offset, offset + length) lies after the header and inside the
// bound; every read of a part is checked with this before it is made.
bool InBounds(uint32_t offset, uint32_t length) {
  return offset >= kHeaderBytes && offset <= kMaxSecurityDescriptorBytes &&
         length <= kMaxSecurityDescriptorBytes - offset;
}

// Extends *end over the SID at `offset` (0: absent). False when malformed.
bool CoverSid(const unsigned char* base, uint32_t offset, uint32_t* end) {
  if (offset == 0) return true;
  if (!InBounds(offset, kSidFixedBytes)) return false;
  const unsigned char* sid = base + offset;
  if (sid[0] != kSidRevision || sid[1] > kMaxSubAuthorities) return false;
  uint32_t length = kSidFixedBytes + 4u * sid[1];
  if (!InBounds(offset, length)) return false;
  if (offset + length > *end) *end = offset + length;
  return true;
}

// Extends *end over the ACL at `offset` when `present` (offset 0: a null
// ACL). False when malformed.
bool CoverAcl(const unsigned char* base, bool present, uint32_t offset, uint32_t* end) {
  if (!present || offset == 0) return true;
  if (!InBounds(offset, kAclHeaderBytes)) return false;
  const unsigned char* acl = base + offset;
  if (acl[0] < kMinAclRevision || acl[0] > kMaxAclRevision) return false;
  uint32_t length = Read16(acl + 2);
  if (length < kAclHeaderBytes || !InBounds(offset, length)) return false;
  if (offset + length > *end) *end = offset + length;
  return true;
}

}  // namespace

void* CloneSecurityDescriptor(const void* descriptor) noexcept {
  if (descriptor == nullptr) return nullptr;
  const unsigned char* base = static_cast<const unsigned char*>(descriptor);
  uint16_t control = Read16(base + 2);
  if (base[0] != kDescriptorRevision || (control & kSelfRelative) == 0) return nullptr;
  uint32_t end = kHeaderBytes;
  if (!CoverSid(base, Read32(base + 4), &end) || !CoverSid(base, Read32(base + 8), &end) ||
      !CoverAcl(base, (control & kSaclPresent) != 0, Read32(base + 12), &end) ||
      !CoverAcl(base, (control & kDaclPresent) != 0, Read32(base + 16), &end))
    return nullptr;
  void* copy = malloc(end);
  if (copy == nullptr) return nullptr;
  memcpy(copy, base, end);
  return copy;
}

void FreeSecurityDescriptorClone(void* copy) noexcept { free(copy); }

}  // namespace grainmere
