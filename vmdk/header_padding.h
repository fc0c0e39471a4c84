// Bringing a short header side file up to the header boundary.
#ifndef GRAINMERE_VMDK_HEADER_PADDING_H_
#define GRAINMERE_VMDK_HEADER_PADDING_H_

#include <cstdint>

#include "protocol/protocol_manager.h"
#include "vmdk/handle_context.h"

namespace grainmere {

// A client that copies a VMDK as a sparse file seeks past runs of zeros, so
// the tail of the header region may never be written and the header side
// file would end short of B; a later read-mode open would then take its
// size for B and read every image byte from the wrong place.
//
// Writes zeros over [context->headerBytesEnd, B) of the header side file
// through `headerHandle` (the caller's handle), in writes of at most 1 MiB
// from one zero area, and advances headerBytesEnd past each one taken.
// Returns 0 when the file reaches B (at once when it already does, or when
// B is 0 or the context is read-only), or the first failing inner Write
// result, with headerBytesEnd at the bytes taken so far so that a retry
// goes on from there. Allocates nothing; never throws.
uint32_t PadHeaderSideFile(IProtocolManager* inner, VmdkHandleContext* context,
                           uint32_t headerHandle);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_HEADER_PADDING_H_
