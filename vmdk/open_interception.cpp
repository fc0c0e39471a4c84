// Create: decides whether an opened file is a virtualised VMDK.
#include "filter/grainmere.h"

namespace grainmere {

uint32_t Grainmere::Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3,
                           uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7,
                           void* securityDescriptor, uint32_t* handle, void* extra,
                           FileInfoRecord* record) {
  return inner->Create(name, p1, p2, p3, p4, p5, p6, p7, securityDescriptor, handle, extra, record);
}

}  // namespace grainmere
