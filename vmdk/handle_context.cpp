// Construction and destruction of a handle context and its grain window.
#include "vmdk/handle_context.h"

#include "platform/min_segment_setting.h"
#include "platform/security_descriptor_copy.h"
#include "vmdk/sparse_header.h"

namespace grainmere {

VmdkHandleContext::VmdkHandleContext() : activeBuffer(&bufferB), pendingBuffer(&bufferA) {
  // Both staging areas are obtained here, once for the life of the handle,
  // so that the write path allocates nothing per write. They are not
  // cleared: only staged bytes are ever read from them.
  std::unique_ptr<unsigned char[]> areaA(new unsigned char[kWriteBufferSize]);
  std::unique_ptr<unsigned char[]> areaB(new unsigned char[kWriteBufferSize]);
  bufferA.data = areaA.release();
  bufferA.bufferSize = kWriteBufferSize;
  bufferB.data = areaB.release();
  bufferB.bufferSize = kWriteBufferSize;
  // Read afresh for every context, so that a change applies to the next
  // intercepted open.
  minSegmentSize = ReadFilterMinSegmentSize();
}

VmdkHandleContext::~VmdkHandleContext() {
  // extentsMap and imageHandle have been released by Close or Release (or
  // by the failed open that made this context) before destruction.
  delete grainCache;  // its window first, in its own destructor
  grainCache = nullptr;
  delete[] bufferB.data;
  bufferB.data = nullptr;
  delete[] bufferA.data;
  bufferA.data = nullptr;
  WideString().swap(vmdkName);
  FreeSecurityDescriptorClone(securityDescriptor);
  securityDescriptor = nullptr;
}

GrainTableCache::~GrainTableCache() { delete[] windowData; }

uint64_t VmdkHandleContext::HeaderBoundary() const {
  return HeaderOverHead(header) * kSectorSize;  // 64-bit, modulo 2^64
}

}  // namespace grainmere
