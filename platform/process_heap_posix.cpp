/*
 * Backs the process heap calls directly with malloc and free.
 */
#include <stdlib.h>

#include "platform/process_heap.h"

namespace grainmere {

void* ProcessHeapAllocate(size_t size) { return malloc(size); }

void ProcessHeapRelease(void* block) { free(block); }

}  // namespace grainmere
