// TwSetAssociatedFiles and TwClearAssociatedFiles: registration of VMDK
// names with the extents-map files of their disks.
#include "filter/grainmere.h"

namespace grainmere {

uint32_t Grainmere::TwSetAssociatedFiles(uint32_t, const void*) { return gm_result::kSuccess; }

uint32_t Grainmere::TwClearAssociatedFiles(uint32_t) { return gm_result::kSuccess; }

}  // namespace grainmere
