// Write: header-region writes and the staged image data path.
#include "filter/grainmere.h"

namespace grainmere {

uint32_t Grainmere::Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                          uint32_t length, const void* buffer, uint32_t* count) {
  return inner->Write(handle, offsetLow, offsetHigh, length, buffer, count);
}

}  // namespace grainmere
