// The process heap, from which listing arrays that cross the interface come.
#ifndef GRAINMERE_PLATFORM_PROCESS_HEAP_H_
#define GRAINMERE_PLATFORM_PROCESS_HEAP_H_

#include <cstddef>

namespace grainmere {

// Allocates `size` bytes from the process heap (HeapAlloc on the process
// heap with no flags; malloc elsewhere). Null when no memory is left.
void* ProcessHeapAllocate(size_t size);

// Frees a block from ProcessHeapAllocate, or one that a host allocated the
// same way; null is ignored.
void ProcessHeapRelease(void* block);

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_PROCESS_HEAP_H_
