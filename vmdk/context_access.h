// Access to the handle contexts of one filter from the per-handle
// operations: lookup and removal under the filter's map lock, and the
// on-demand open of a context's image side file.
#ifndef GRAINMERE_VMDK_CONTEXT_ACCESS_H_
#define GRAINMERE_VMDK_CONTEXT_ACCESS_H_

#include <cstdint>
#include <memory>

#include "filter/grainmere.h"

namespace grainmere {

// Open mode with which the write path opens the image side file.
constexpr uint32_t kImageOpenModeWrite = 2;

// The context recorded for `handle`, or null when the filter does not
// virtualise it. Holds filter->mapLock for the lookup alone; the context
// stays owned by the map (the host does not close a handle while another
// operation on it runs). Throws std::bad_alloc when the lock cannot be
// entered.
VmdkHandleContext* FindHandleContext(Grainmere* filter, uint32_t handle);

// Removes the entry for `handle` from the map and hands its context to the
// caller; null when there is none. Holds filter->mapLock for the removal
// alone. Throws std::bad_alloc (nothing removed) when the lock cannot be
// entered.
std::unique_ptr<VmdkHandleContext> TakeHandleContext(Grainmere* filter, uint32_t handle);

// Opens the context's image side file with the name, open parameters and
// security descriptor kept at Create and `mode` as the open mode, and
// stores the handle it gets in context->imageHandle. Returns the open's
// result; on a failure imageHandle stays 0 (the open logs it). A success
// that yields handle 0 leaves imageHandle 0 as well; callers decide what
// that means. The open's other outputs go to scratch values and are
// dropped. Call only while imageHandle is 0.
uint32_t OpenContextImageSideFile(Grainmere* filter, VmdkHandleContext* context, uint32_t mode);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_CONTEXT_ACCESS_H_
