// The filter: one object per inner manager, offering the same interface.
#ifndef GRAINMERE_FILTER_GRAINMERE_H_
#define GRAINMERE_FILTER_GRAINMERE_H_

#include <cstdint>

#include "extents/association_maps.h"
#include "logging/log_sink.h"
#include "platform/critical_section.h"
#include "protocol/forwarding_protocol_manager.h"
#include "protocol/protocol_manager.h"
#include "vmdk/context_access.h"
#include "vmdk/handle_context.h"

namespace grainmere {

// Wraps `inner` and stores VMDKs as header and image side files. Made only by
// GetProtocolFilter and never destroyed. The slots it leaves alone are
// forwarded to `inner` unchanged; the others are carried out by the
// split-file operations (vmdk/) and the registrations (extents/), which it
// hands its inner manager, itself as the log and its maps. Operations on
// one handle must not overlap (the host's promise); the maps are guarded by
// mapLock so that operations on different handles may run on different
// threads.
class Grainmere final : public ForwardingProtocolManager {
 public:
  // Builds the empty maps and announces the filter through inner's Log.
  // Throws std::bad_alloc when memory runs out.
  explicit Grainmere(IProtocolManager* inner);
  Grainmere(const Grainmere&) = delete;
  Grainmere& operator=(const Grainmere&) = delete;

  // ---- the slots it changes, in slot order ----
  uint32_t GM_CALL Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                          uint32_t p5, uint32_t p6, uint32_t p7, void* securityDescriptor,
                          uint32_t* handle, void* extra, FileInfoRecord* record) override;
  uint32_t GM_CALL Close(uint32_t handle, uint32_t arg) override;
  uint32_t GM_CALL Release(uint32_t handle) override;
  uint32_t GM_CALL SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                           uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                           uint32_t a9) override;
  uint32_t GM_CALL Flush(uint32_t handle, uint32_t arg) override;
  // Passed on, with the result always reported as 0.
  uint32_t GM_CALL Operation10(uint32_t a, uint32_t b, uint32_t c) override;
  uint32_t GM_CALL ListDirectory(uint32_t directory, FileInfoRecord** records,
                                 uint32_t* count) override;
  uint32_t GM_CALL Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                        void* buffer, uint32_t* count) override;
  uint32_t GM_CALL Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                         const void* buffer, uint32_t* count) override;
  // Registrations: 0 in every case; failures reach the log alone.
  uint32_t GM_CALL TwSetAssociatedFiles(uint32_t key, const void* list) override;
  uint32_t GM_CALL TwClearAssociatedFiles(uint32_t key) override;

  // Converts the zero-terminated wide `text` whole to UTF-8 in a 1,024-byte
  // stack buffer (1,023 bytes offered) and hands it to the own Log at
  // `level`; drops it without a trace when it does not fit. Allocates nothing.
  void LogWide(uint32_t level, const WideChar* text);

  // The filter as a log: every diagnostic goes through the own Log.
  LogSink Logger() { return LogSink(this); }
  // NameDataMap and KeyNameMap with their lock, for the registrations and
  // the open path.
  AssociationMaps Associations() { return AssociationMaps{NameDataMap, KeyNameMap, mapLock}; }
  // HandleContextMap with its lock, for the per-handle operations.
  HandleContexts Contexts() { return HandleContexts{HandleContextMap, mapLock}; }

  // The inner manager given at construction; never changed or released.
  IProtocolManager* const inner;
  // VMDK names registered for write mode.
  NameDataMapType NameDataMap;
  // The registrations made under each association key.
  KeyNameMapType KeyNameMap;
  // The open handles that the filter virtualises.
  HandleContextMapType HandleContextMap;
  // Guards the three maps; held only while a map is read or changed, never
  // across a call to the inner manager.
  CCriticalSectionHolder mapLock;
};

}  // namespace grainmere

#endif  // GRAINMERE_FILTER_GRAINMERE_H_
