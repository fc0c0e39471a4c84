// Write on a virtualised VMDK: header-region writes and the staged image
// data path with its segment boundaries.
#ifndef GRAINMERE_VMDK_WRITE_PATH_H_
#define GRAINMERE_VMDK_WRITE_PATH_H_

#include <cstdint>

#include "logging/log_sink.h"
#include "protocol/protocol_manager.h"
#include "vmdk/context_access.h"
#include "vmdk/handle_context.h"

namespace grainmere {

// The Write slot: a handle without a context goes to inner's Write with
// its arguments unchanged. Otherwise the write is split at the header
// boundary B: below it to the header side file through `handle`, from it on
// into the staged data path. The result of that path (the inner result, 13
// for a write that cannot be staged, 14 when memory runs out). Never
// throws.
uint32_t VmdkWrite(IProtocolManager* inner, const LogSink& log, const HandleContexts& contexts,
                   uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                   const void* buffer, uint32_t* count);

// A write of data[0, length) at VMDK offset `offset` on a read-mode
// context: 5 (access denied) with no inner call when it begins at or past
// B; otherwise passed to the caller's `handle` unchanged, and a write at
// offset 0 that the inner manager took replaces the header copy. Never
// stages anything. Never throws.
uint32_t WriteReadOnly(IProtocolManager* inner, VmdkHandleContext* context, uint64_t offset,
                       uint32_t length, const void* data, uint32_t* count, uint32_t handle);

// The data path of a write of data[0, length) at VMDK offset `offset`
// >= B, on the header side file `handle`: once a flush lost staged bytes,
// that failure at once for every later write. Opens the image side file
// (mode 2) on first need; a write of no bytes then returns 0 with
// *count 0 and touches no buffer. Brings a short header side file up to B
// (its failure is the result, nothing staged). When the write begins at
// or past the end of the active stretch, flushes the pending one (emptied
// whatever the outcome) and swaps the buffers' roles; then stages the
// write. *count = length once staged, and the result is the flush's (0
// without one); 13 with *count untouched when the write cannot be staged;
// the open's failure, or 14 for an open without a handle, with nothing
// staged. Allocates nothing after the first open; throws std::bad_alloc
// only from that open.
uint32_t WriteData(IProtocolManager* inner, const LogSink& log, VmdkHandleContext* context,
                   uint64_t offset, uint32_t length, const void* data, uint32_t* count,
                   uint32_t handle);

// Stages data[0, length) for image offset `imageOffset`: into the pending
// stretch up to its end, the rest into the active buffer. False (13 for
// the caller) when it begins before the pending stretch (logged to `log`
// at level 1) or a buffer cannot take it (bytes already copied stay
// staged). Never throws.
bool StageWrite(const LogSink& log, VmdkHandleContext* context, const void* data,
                uint32_t length, uint64_t imageOffset);

// Writes the pending stretch (it holds data) to the image side file in
// pieces that end where the extent of the logical offsets changes, ending
// the dedup segment there when the minimum segment size allows; a piece
// also ends at a grain end where the next grain in the file does not hold
// the next logical grain, with a boundary there only when the next
// grain's extent has another tag. The result is the first failed image
// write, also kept in lostResult, and no piece is written after it. A
// failing grain-table load or segment end only gives up mapping (or
// segment ends) for the handle, logged at level 2; the stretch is still
// written whole. Without a captured header (no grain-table cache and B
// 0), an extents map or extent information (the map cannot be loaded),
// the stretch is one piece with no boundary. Never throws.
uint32_t FlushPendingBuffer(IProtocolManager* inner, const LogSink& log,
                            VmdkHandleContext* context, uint32_t handle);

// Ends the current dedup segment of the image side file `imageHandle`:
// the inner Control result for code 15, argument 0.
uint32_t EndSegment(IProtocolManager* inner, uint32_t imageHandle);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_WRITE_PATH_H_
