// Construction and destruction of a handle context.
#include "vmdk/handle_context.h"

namespace grainmere {

VmdkHandleContext::VmdkHandleContext() : activeBuffer(&bufferB), pendingBuffer(&bufferA) {}

VmdkHandleContext::~VmdkHandleContext() {}

GrainTableCache::~GrainTableCache() {}

uint64_t VmdkHandleContext::HeaderBoundary() const { return 0; }

}  // namespace grainmere
