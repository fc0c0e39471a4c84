// Read, Close, Release, SetInfo and Flush across the two side files.
#include "filter/grainmere.h"

namespace grainmere {

uint32_t Grainmere::Close(uint32_t handle, uint32_t arg) { return inner->Close(handle, arg); }

uint32_t Grainmere::Release(uint32_t handle) { return inner->Release(handle); }

uint32_t Grainmere::SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                            uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9) {
  return inner->SetInfo(handle, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

uint32_t Grainmere::Flush(uint32_t handle, uint32_t arg) { return inner->Flush(handle, arg); }

uint32_t Grainmere::Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                         uint32_t length, void* buffer, uint32_t* count) {
  return inner->Read(handle, offsetLow, offsetHigh, length, buffer, count);
}

}  // namespace grainmere
