// Construction of the filter and the operations it passes through unchanged.
#include "filter/grainmere.h"

#include "filter/log_messages.h"

namespace grainmere {

Grainmere::Grainmere(IProtocolManager* innerManager) : inner(innerManager) {
  // The maps are members, built empty in declaration order before this body.
  inner->Log(kLogInfo, kMsgFilterLoaded);
}

uint32_t Grainmere::Operation0(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation0(a, b, c, d);
}
uint32_t Grainmere::Operation1(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation1(a, b, c, d);
}
uint32_t Grainmere::Operation5(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation5(a, b, c, d);
}
uint32_t Grainmere::QueryInfo(const WideChar* name, FileInfoRecord* record) {
  return inner->QueryInfo(name, record);
}
uint32_t Grainmere::Operation7(uint32_t a, uint32_t b, uint32_t c) {
  return inner->Operation7(a, b, c);
}
uint32_t Grainmere::Operation10(uint32_t a, uint32_t b, uint32_t c) {
  // The host's operation 10 is always reported as done.
  inner->Operation10(a, b, c);
  return gm_result::kSuccess;
}
uint32_t Grainmere::Operation14(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation14(a, b, c, d);
}
uint32_t Grainmere::Operation15(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation15(a, b, c, d);
}
uint32_t Grainmere::Operation16(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation16(a, b, c, d);
}
uint32_t Grainmere::Operation17(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation17(a, b, c, d);
}
uint32_t Grainmere::Operation18(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation18(a, b, c, d);
}
uint32_t Grainmere::Operation19(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation19(a, b, c, d);
}
uint32_t Grainmere::Operation20(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation20(a, b, c, d);
}
uint32_t Grainmere::Control(uint32_t handle, uint32_t code, uint32_t arg) {
  return inner->Control(handle, code, arg);
}
uint32_t Grainmere::Operation22(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return inner->Operation22(a, b, c, d);
}
uint32_t Grainmere::Log(uint32_t level, const char* text) { return inner->Log(level, text); }

}  // namespace grainmere
