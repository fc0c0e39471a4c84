// ListDirectory: each split VMDK shown as one file.
#ifndef GRAINMERE_VMDK_DIRECTORY_LISTING_H_
#define GRAINMERE_VMDK_DIRECTORY_LISTING_H_

#include <cstdint>

#include "protocol/protocol_manager.h"

namespace grainmere {

// The ListDirectory slot: lists through `inner`, then rewrites the array
// in place: a header side file's record loses its ".hdr" and carries both
// side files' sizes, image side files' records are removed (into a smaller
// process-heap array when one can be had). The inner result, whatever it
// was; 14 in its place when memory for the rewrite runs out (the listing
// then stays as the inner manager gave it). Never throws.
uint32_t VmdkListDirectory(IProtocolManager* inner, uint32_t directory, FileInfoRecord** records,
                           uint32_t* count);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_DIRECTORY_LISTING_H_
