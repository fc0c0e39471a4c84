#include "platform/last_error.h"

namespace grainmere {

namespace {
// The code of the calling thread, 0 until a service sets it.
thread_local uint32_t lastErrorCode = 0;
}  // namespace

uint32_t LastErrorCode() { return lastErrorCode; }

void SetLastErrorCode(uint32_t code) { lastErrorCode = code; }

}  // namespace grainmere
