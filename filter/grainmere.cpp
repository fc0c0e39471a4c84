// The filter's slots: construction, the one slot it changes itself, and the
// hand-off of the others to the split-file operations and the
// registrations.
#include "filter/grainmere.h"

#include "extents/associated_files.h"
#include "filter/log_messages.h"
#include "vmdk/directory_listing.h"
#include "vmdk/open_interception.h"
#include "vmdk/read_close.h"
#include "vmdk/write_path.h"

namespace grainmere {

Grainmere::Grainmere(IProtocolManager* innerManager)
    : ForwardingProtocolManager(innerManager), inner(innerManager) {
  // The maps are members, built empty in declaration order before this body.
  inner->Log(kLogInfo, kMsgFilterLoaded);
}

void Grainmere::LogWide(uint32_t level, const WideChar* text) { Logger().Wide(level, text); }

uint32_t Grainmere::Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3,
                           uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7,
                           void* securityDescriptor, uint32_t* handle, void* extra,
                           FileInfoRecord* record) {
  return VmdkCreate(inner, Logger(), Associations(), Contexts(), name, p1, p2, p3, p4, p5, p6, p7,
                    securityDescriptor, handle, extra, record);
}

uint32_t Grainmere::Close(uint32_t handle, uint32_t arg) {
  return VmdkClose(inner, Contexts(), handle, arg);
}

uint32_t Grainmere::Release(uint32_t handle) { return VmdkRelease(inner, Contexts(), handle); }

uint32_t Grainmere::SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                            uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9) {
  return VmdkSetInfo(inner, Contexts(), handle, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

uint32_t Grainmere::Flush(uint32_t handle, uint32_t arg) {
  return VmdkFlush(inner, Logger(), Contexts(), handle, arg);
}

uint32_t Grainmere::Operation10(uint32_t a, uint32_t b, uint32_t c) {
  // The host's operation 10 is always reported as done.
  inner->Operation10(a, b, c);
  return gm_result::kSuccess;
}

uint32_t Grainmere::ListDirectory(uint32_t directory, FileInfoRecord** records,
                                  uint32_t* count) {
  try {
    return VmdkListDirectory(inner, directory, records, count);
  } catch (...) {
    // Only memory can run out there, and that is answered inside; nothing
    // crosses the interface all the same.
    return gm_result::kOutOfMemory;
  }
}

uint32_t Grainmere::Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                         uint32_t length, void* buffer, uint32_t* count) {
  return VmdkRead(inner, Logger(), Contexts(), handle, offsetLow, offsetHigh, length, buffer,
                  count);
}

uint32_t Grainmere::Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                          uint32_t length, const void* buffer, uint32_t* count) {
  return VmdkWrite(inner, Logger(), Contexts(), handle, offsetLow, offsetHigh, length, buffer,
                   count);
}

uint32_t Grainmere::TwSetAssociatedFiles(uint32_t key, const void* list) {
  SetAssociatedFiles(Associations(), Logger(), key, list);
  return gm_result::kSuccess;
}

uint32_t Grainmere::TwClearAssociatedFiles(uint32_t key) {
  ClearAssociatedFiles(Associations(), Logger(), key);
  return gm_result::kSuccess;
}

}  // namespace grainmere
