// Read, Close, Release, SetInfo and Flush across the two side files of a
// virtualised VMDK.
#ifndef GRAINMERE_VMDK_READ_CLOSE_H_
#define GRAINMERE_VMDK_READ_CLOSE_H_

#include <cstdint>

#include "logging/log_sink.h"
#include "protocol/protocol_manager.h"
#include "vmdk/context_access.h"

namespace grainmere {

// Each of these serves the slot of its name. A handle without a context in
// `contexts` goes to the same slot of `inner` with its arguments unchanged,
// and that result is returned. Byte o of the joined file is byte o of the
// header side file (the caller's handle) when o < B, and byte o - B of the
// image side file otherwise; the image side file is always handled before
// the caller's handle. None of them throws: running out of memory gives 14.

// Sets *count to 0, then reads the joined file: from the header side file
// as far as it reaches, the rest from the image side file (opened with the
// stored open mode on first need). The result of the last inner Read made,
// or the image open's failure (14 for an open without a handle).
uint32_t VmdkRead(IProtocolManager* inner, const LogSink& log, const HandleContexts& contexts,
                  uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                  void* buffer, uint32_t* count);

// Ends the context: pads a short header side file, writes the staged
// stretches (the older first), closes the image side file, frees the
// context, then closes the caller's handle. The caller's result when it
// failed; otherwise the first failure on the image side (bytes lost
// earlier first), 0 when there was none.
uint32_t VmdkClose(IProtocolManager* inner, const HandleContexts& contexts, uint32_t handle,
                   uint32_t arg);
// As VmdkClose, with Release in place of Close.
uint32_t VmdkRelease(IProtocolManager* inner, const HandleContexts& contexts, uint32_t handle);

// Applies SetInfo to the image side file when it is open (its result is not
// reported), then to the caller's handle: that result.
uint32_t VmdkSetInfo(IProtocolManager* inner, const HandleContexts& contexts, uint32_t handle,
                     uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                     uint32_t a7, uint32_t a8, uint32_t a9);

// Opens the image side file if needed (its failure is the result, nothing
// flushed), flushes it and the caller's handle. Staged stretches are not
// written. The caller's result when it failed; otherwise bytes lost
// earlier, then the image side file's result.
uint32_t VmdkFlush(IProtocolManager* inner, const LogSink& log, const HandleContexts& contexts,
                   uint32_t handle, uint32_t arg);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_READ_CLOSE_H_
