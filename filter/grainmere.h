// The filter: one object per inner manager, offering the same interface.
#ifndef GRAINMERE_FILTER_GRAINMERE_H_
#define GRAINMERE_FILTER_GRAINMERE_H_

#include <cstdint>

#include "extents/association_maps.h"
#include "platform/critical_section.h"
#include "protocol/protocol_manager.h"
#include "vmdk/handle_context.h"

namespace grainmere {

// Wraps `inner` and stores VMDKs as header and image side files. Made only by
// GetProtocolFilter and never destroyed. Operations on one handle must not
// overlap (the host's promise); the maps are guarded by mapLock so that
// operations on different handles may run on different threads.
class Grainmere final : public IProtocolManager {
 public:
  // Builds the empty maps and announces the filter through inner's Log.
  // Throws std::bad_alloc when memory runs out.
  explicit Grainmere(IProtocolManager* inner);
  Grainmere(const Grainmere&) = delete;
  Grainmere& operator=(const Grainmere&) = delete;

  // ---- the 26 slots, in slot order ----
  uint32_t GM_CALL Operation0(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Operation1(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                          uint32_t p5, uint32_t p6, uint32_t p7, void* securityDescriptor,
                          uint32_t* handle, void* extra, FileInfoRecord* record) override;
  uint32_t GM_CALL Close(uint32_t handle, uint32_t arg) override;
  uint32_t GM_CALL Release(uint32_t handle) override;
  uint32_t GM_CALL Operation5(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL QueryInfo(const WideChar* name, FileInfoRecord* record) override;
  uint32_t GM_CALL Operation7(uint32_t a, uint32_t b, uint32_t c) override;
  uint32_t GM_CALL SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                           uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                           uint32_t a9) override;
  uint32_t GM_CALL Flush(uint32_t handle, uint32_t arg) override;
  uint32_t GM_CALL Operation10(uint32_t a, uint32_t b, uint32_t c) override;
  uint32_t GM_CALL ListDirectory(uint32_t directory, FileInfoRecord** records,
                                 uint32_t* count) override;
  uint32_t GM_CALL Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                        void* buffer, uint32_t* count) override;
  uint32_t GM_CALL Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                         const void* buffer, uint32_t* count) override;
  uint32_t GM_CALL Operation14(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Operation15(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Operation16(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Operation17(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Operation18(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Operation19(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Operation20(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL Control(uint32_t handle, uint32_t code, uint32_t arg) override;
  uint32_t GM_CALL Operation22(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override;
  uint32_t GM_CALL TwSetAssociatedFiles(uint32_t key, const void* list) override;
  uint32_t GM_CALL TwClearAssociatedFiles(uint32_t key) override;
  uint32_t GM_CALL Log(uint32_t level, const char* text) override;

  // Converts the zero-terminated wide `text` whole to UTF-8 in a 1,024-byte
  // stack buffer (1,023 bytes offered) and hands it to the own Log at
  // `level`; drops it without a trace when it does not fit. Allocates nothing.
  void LogWide(uint32_t level, const WideChar* text);

  // ---- extent map association (extents/) ----

  // True when `path` names a non-empty file that opens for exclusive
  // read/write access; logs the failure with the last-error code otherwise
  // (level 6). Leaves nothing open; takes no lock. Throws std::bad_alloc
  // only when the POSIX path cannot be made.
  bool ValidateExtentsMapFile(const WideString& path);
  // The extents-map path registered for exactly `name` (compared unit by
  // unit, case-sensitive): true with the path in *extentsMapPath, or false
  // with *extentsMapPath cleared (also for a null name). Takes mapLock for
  // the lookup alone. Throws std::bad_alloc when a copy cannot be made.
  bool LookupRegisteredName(const WideChar* name, WideString* extentsMapPath);

  // ---- VMDK split files (vmdk/) ----

  // Opens N + ".hdr" with the caller's arguments; names the record N (a
  // name longer than the record's field is not written: the record keeps
  // the inner manager's name, cut before a final ".hdr"); in open mode 1
  // reads the 512-byte header into context->header. 0, or the failing inner
  // result; when the header read fails the new handle is released and
  // *handle set to 0. Logs nothing. Throws std::bad_alloc before any inner
  // call.
  uint32_t OpenHeaderSideFile(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3,
                              uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7,
                              void* securityDescriptor, uint32_t* handle, void* extra,
                              FileInfoRecord* record, VmdkHandleContext* context);
  // Opens N + ".img" with `mode` in place of parameter 5 and the access bit
  // set in parameter 3 (0x04000000 for mode 1 when p6 has none of 0x26,
  // else 0x08000000); logs a failure at level 1. The inner result. Throws
  // std::bad_alloc before any inner call.
  uint32_t OpenImageSideFile(const WideString& name, uint32_t p1, uint32_t p2, uint32_t p3,
                             uint32_t p4, uint32_t mode, uint32_t p6, uint32_t p7,
                             void* securityDescriptor, uint32_t* handle, void* extra,
                             FileInfoRecord* record);
  // Takes the header from a write at offset 0 (data[0, length)): the first
  // min(length, 512) bytes over the header copy (a shorter write leaves the
  // rest as it was), grainTableCount (0 when grainSize x numGTEsPerGT is 0),
  // and an unloaded GrainTableCache if there is none (left null when no
  // memory; LoadGrainWindow tries again). Never throws.
  void CaptureHeader(VmdkHandleContext* context, const void* data, uint32_t length);
  // Loads the grain-table window through the header side file `handle`:
  // 0, 14 without a cache or window area, or the failing inner Read result
  // (the cache then stays loaded, as it is). Never throws.
  uint32_t LoadGrainWindow(VmdkHandleContext* context, uint32_t handle);
  // Copies the bytes of data[0, length), a write at VMDK offset `offset`,
  // that overlap the loaded window into it; does nothing without a loaded
  // window or an overlap. Never throws.
  void CopyIntoGrainWindow(VmdkHandleContext* context, const void* data, uint64_t offset,
                           uint32_t length);
  // The logical disk offset held at VMDK file offset `offset`, searching
  // forward from the last hit and moving the window through `handle`; all
  // ones when it cannot be mapped, and for good after the first failure (a
  // miss logs the level-2 warning once). A header whose grain size in bytes
  // is 0 in 32 bits or whose grainSize x numGTEsPerGT is 0, or a context
  // without a window, fails mapping without a message. Never throws.
  uint64_t RealToLogicalOffset(VmdkHandleContext* context, uint32_t handle, uint64_t offset);
  // The data path of a write of data[0, length) at VMDK offset `offset`
  // >= B, on the header side file `handle`: once a flush lost staged bytes,
  // that failure at once for every later write. Opens the image side file
  // (mode 2) on first need; a write of no bytes then returns 0 with
  // *count 0 and touches no buffer. Brings a short header side file up to B
  // (its failure is the result, nothing staged). When the write begins at
  // or past the end of the active stretch, flushes the pending one (emptied
  // whatever the outcome) and swaps the buffers' roles; then stages the
  // write. *count = length once staged, and the result is the flush's (0
  // without one); 13 with *count untouched when the write cannot be staged;
  // the open's failure, or 14 for an open without a handle, with nothing
  // staged. Allocates nothing after the first open.
  uint32_t WriteData(VmdkHandleContext* context, uint64_t offset, uint32_t length,
                     const void* data, uint32_t* count, uint32_t handle);
  // A write of data[0, length) at VMDK offset `offset` on a read-mode
  // context: 5 (access denied) with no inner call when it begins at or past
  // B; otherwise passed to the caller's `handle` unchanged, and a write at
  // offset 0 that the inner manager took replaces the header copy. Never
  // stages anything. Never throws.
  uint32_t WriteReadOnly(VmdkHandleContext* context, uint64_t offset, uint32_t length,
                         const void* data, uint32_t* count, uint32_t handle);
  // Stages data[0, length) for image offset `imageOffset`: into the pending
  // stretch up to its end, the rest into the active buffer. False (13 for
  // the caller) when it begins before the pending stretch (logged at level
  // 1) or a buffer cannot take it (bytes already copied stay staged).
  bool StageWrite(VmdkHandleContext* context, const void* data, uint32_t length,
                  uint64_t imageOffset);
  // Writes the pending stretch (it holds data) to the image side file in
  // pieces that end where the extent of the logical offsets changes, ending
  // the dedup segment there when the minimum segment size allows; a piece
  // also ends at a grain end where the next grain in the file does not hold
  // the next logical grain, with a boundary there only when the next
  // grain's extent has another tag. The result is the first failed image
  // write, also kept in lostResult, and no piece is written after it. A
  // failing grain-table load or segment end only gives up mapping (or
  // segment ends) for the handle, logged at level 2; the stretch is still
  // written whole. Without a captured header (no grain-table cache and B
  // 0), an extents map or extent information (the map cannot be loaded),
  // the stretch is one piece with no boundary.
  uint32_t FlushPendingBuffer(VmdkHandleContext* context, uint32_t handle);
  // Ends the current dedup segment of the image side file `imageHandle`:
  // the inner Control result for code 15, argument 0.
  uint32_t EndSegment(uint32_t imageHandle);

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
