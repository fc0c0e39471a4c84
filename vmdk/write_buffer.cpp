// Append: the one operation of a staging buffer.
#include <cstring>

#include "vmdk/handle_context.h"

namespace grainmere {

bool WriteBuffer::Append(const void* bytes, uint32_t length, uint64_t offset) {
  if (data == nullptr || bufferSize == 0) return false;
  if (offset < startOffset) return false;
  const uint64_t end = startOffset + byteCount;
  if (offset >= end) {
    // At or past the end: the buffer starts afresh at `offset`.
    if (length > bufferSize) return false;
    if (length != 0) std::memcpy(data, bytes, length);
    byteCount = length;
    startOffset = offset;
    return true;
  }
  // Inside the stretch: the bytes overwrite it from `at` on and may extend
  // it, up to the end of the area. at < byteCount <= bufferSize.
  const uint32_t at = static_cast<uint32_t>(offset - startOffset);
  if (length > bufferSize - at) return false;
  if (length != 0) std::memcpy(data + at, bytes, length);
  if (at + length > byteCount) byteCount = at + length;
  return true;
}

}  // namespace grainmere
