// Access to the handle contexts of one filter from the per-handle
// operations: lookup, insertion and removal under the map's lock, and the
// on-demand open of a context's image side file.
#ifndef GRAINMERE_VMDK_CONTEXT_ACCESS_H_
#define GRAINMERE_VMDK_CONTEXT_ACCESS_H_

#include <cstdint>
#include <memory>

#include "logging/log_sink.h"
#include "platform/critical_section.h"
#include "protocol/protocol_manager.h"
#include "vmdk/handle_context.h"

namespace grainmere {

// The filter's HandleContextMap and the lock that guards it, as the
// split-file operations are handed them. The lock is held only while the
// map is read or changed, never across a call to the inner manager. The
// referred objects belong to the filter and outlive the view.
struct HandleContexts {
  HandleContextMapType& map;
  CCriticalSectionHolder& lock;
};

// The context recorded for `handle`, or null when the filter does not
// virtualise it. Holds the lock for the lookup alone; the context stays
// owned by the map (the host does not close a handle while another
// operation on it runs). Throws std::bad_alloc when the lock cannot be
// entered.
VmdkHandleContext* FindHandleContext(const HandleContexts& contexts, uint32_t handle);

// Records `context` for `handle`: true once recorded (the map owns it), or
// false with `context` untouched when the handle has a context already.
// Holds the lock for the insertion alone. Throws std::bad_alloc when the
// lock or the map's node cannot be made, with `context` untouched.
bool RecordHandleContext(const HandleContexts& contexts, uint32_t handle,
                         std::unique_ptr<VmdkHandleContext>* context);

// Removes the entry for `handle` from the map and hands its context to the
// caller; null when there is none. Holds the lock for the removal alone.
// Throws std::bad_alloc (nothing removed) when the lock cannot be entered.
std::unique_ptr<VmdkHandleContext> TakeHandleContext(const HandleContexts& contexts,
                                                     uint32_t handle);

// Opens the context's image side file through `inner` with the name, open
// parameters and security descriptor kept at Create and `mode` as the open
// mode, and stores the handle it gets in context->imageHandle. Returns the
// open's result; on a failure imageHandle stays 0 (the open logs it to
// `log`). A success that yields handle 0 leaves imageHandle 0 as well;
// callers decide what that means. The open's other outputs go to scratch
// values and are dropped. Call only while imageHandle is 0. Throws
// std::bad_alloc before any inner call.
uint32_t OpenContextImageSideFile(IProtocolManager* inner, const LogSink& log,
                                  VmdkHandleContext* context, uint32_t mode);

}  // namespace grainmere

#endif  // GRAINMERE_VMDK_CONTEXT_ACCESS_H_
