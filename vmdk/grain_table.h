// Header capture and the mapping of VMDK file offsets to logical disk
// offsets through a forward-moving window of grain-table entries.
#ifndef GRAINMERE_VMDK_GRAIN_TABLE_H_
#define GRAINMERE_VMDK_GRAIN_TABLE_H_

#include <cstdint>

#include "logging/log_sink.h"
#include "protocol/protocol_manager.h"
#include "vmdk/handle_context.h"

namespace grainmere {

// Takes the header from a write at offset 0 (data[0, length)): the first
// min(length, 512) bytes over the header copy (a shorter write leaves the
// rest as it was), grainTableCount (0 when grainSize x numGTEsPerGT is 0),
// and an unloaded GrainTableCache if there is none (left null when no
// memory; LoadGrainWindow tries again). Never throws.
void CaptureHeader(VmdkHandleContext* context, const void* data, uint32_t length);

// Loads the grain-table window through the header side file `handle` of
// `inner`: 0, 14 without a cache or window area, or the failing inner Read
// result (the cache then stays loaded, as it is). Never throws.
uint32_t LoadGrainWindow(IProtocolManager* inner, VmdkHandleContext* context, uint32_t handle);

// Copies the bytes of data[0, length), a write at VMDK offset `offset`,
// that overlap the loaded window into it; does nothing without a loaded
// window or an overlap. Never throws.
void CopyIntoGrainWindow(VmdkHandleContext* context, const void* data, uint64_t offset,
                         uint32_t length);

// The logical disk offset held at VMDK file offset `offset`, searching
// forward from the last hit and moving the window through `handle` of
// `inner`; all ones when it cannot be mapped, and for good after the first
// failure (a miss logs the level-2 warning to `log` once). A header whose
// grain size in bytes is 0 in 32 bits or whose grainSize x numGTEsPerGT is
// 0, or a context without a window, fails mapping without a message. Never
// throws.
uint64_t RealToLogicalOffset(IProtocolManager* inner, const LogSink& log,
                             VmdkHandleContext* context, uint32_t handle, uint64_t offset);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_GRAIN_TABLE_H_
