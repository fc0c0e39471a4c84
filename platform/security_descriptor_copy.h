// Owned copies of the security descriptor given to an open, kept so that a
// side file can be opened later with the same descriptor.
#ifndef GRAINMERE_PLATFORM_SECURITY_DESCRIPTOR_COPY_H_
#define GRAINMERE_PLATFORM_SECURITY_DESCRIPTOR_COPY_H_

#include <cstdint>

namespace grainmere {

// A self-relative copy of `descriptor`, owned by the caller and valid until
// it is passed to FreeSecurityDescriptorClone; null when `descriptor` is
// null or no copy can be made. Never throws.
//
// Windows: BuildSecurityDescriptorW with no owner, group or entries of its
// own and `descriptor` as the one to copy. POSIX: `descriptor` must be a
// self-relative descriptor (revision 1, the self-relative control bit
// 0x8000 set); its length is worked out from its owner and group SIDs and
// its SACL and DACL (each must lie after the 20-byte header and inside the
// first kMaxSecurityDescriptorBytes bytes, a SID must have revision 1 and at
// most 15 sub-authorities, an ACL revision 2 to 4 and a size of at least 8),
// and the bytes up to the end of the last part are copied. Anything
// malformed gives null.
void* CloneSecurityDescriptor(const void* descriptor) noexcept;

// Frees a copy from CloneSecurityDescriptor the way it was obtained; null
// is ignored.
void FreeSecurityDescriptorClone(void* copy) noexcept;

// The bound within which every part of a descriptor must lie on POSIX: room
// for the header, two SIDs and two ACLs of the largest size an ACL can
// state, with slack for padding.
constexpr uint32_t kMaxSecurityDescriptorBytes = 262144;

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_SECURITY_DESCRIPTOR_COPY_H_
