/*
 * Serves both calls from the heap that GetProcessHeap returns, with no flags, so memory arrives
 * uninitialised.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/process_heap.h"

namespace grainmere {

void* ProcessHeapAllocate(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

void ProcessHeapRelease(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace grainmere
