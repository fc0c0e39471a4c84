// Zeros for the part of the header region that a client never wrote.
#include "vmdk/header_padding.h"

#include <algorithm>

namespace grainmere {

namespace {

constexpr uint32_t kPaddingWriteSize = 1048576;

// Never written: zero-initialised storage that costs no space in the module
// file and is only ever read.
unsigned char zeroArea[kPaddingWriteSize];

}  // namespace

uint32_t PadHeaderSideFile(IProtocolManager* inner, VmdkHandleContext* context,
                           uint32_t headerHandle) {
  if (context->readOnly) return gm_result::kSuccess;
  const uint64_t boundary = context->HeaderBoundary();
  while (context->headerBytesEnd < boundary) {
    const uint64_t at = context->headerBytesEnd;
    const uint32_t size =
        static_cast<uint32_t>(std::min<uint64_t>(boundary - at, kPaddingWriteSize));
    uint32_t written = 0;
    const uint32_t result = inner->Write(headerHandle, static_cast<uint32_t>(at),
                                         static_cast<uint32_t>(at >> 32), size, zeroArea, &written);
    if (result != gm_result::kSuccess) return result;
    context->headerBytesEnd = at + size;
  }
  return gm_result::kSuccess;
}

}  // namespace grainmere
