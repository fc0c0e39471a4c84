// An in-memory inner manager for tests: files by name, a recording of every
// call, and faults injected by countdown.
#ifndef GRAINMERE_TESTS_FAKE_INNER_MANAGER_H_
#define GRAINMERE_TESTS_FAKE_INNER_MANAGER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/protocol_manager.h"

namespace grainmere {
namespace testing_support {

// Slot numbers of the interface.
enum Slot : int {
  kSlotOperation0 = 0, kSlotOperation1 = 1, kSlotCreate = 2, kSlotClose = 3, kSlotRelease = 4,
  kSlotOperation5 = 5, kSlotQueryInfo = 6, kSlotOperation7 = 7, kSlotSetInfo = 8, kSlotFlush = 9,
  kSlotOperation10 = 10, kSlotListDirectory = 11, kSlotRead = 12, kSlotWrite = 13,
  kSlotOperation14 = 14, kSlotOperation20 = 20, kSlotControl = 21, kSlotOperation22 = 22,
  kSlotSetAssociated = 23, kSlotClearAssociated = 24, kSlotLog = 25,
};

// One call as it reached the fake.
struct RecordedCall {
  int slot;                    // the slot called
  std::vector<uint64_t> args;  // every argument after the object, pointers as numbers
  WideString name;             // the name argument of Create and QueryInfo

  // The handle of a per-handle slot (Close to Flush, Read, Write, Control).
  uint64_t Handle() const { return args[0]; }
  // Read and Write: the 64-bit offset from its two halves, and the length.
  uint64_t Offset() const { return args[1] | (args[2] << 32); }
  uint64_t Length() const { return args[3]; }
  // Create: open parameter 5, the open mode, and the security descriptor.
  uint64_t OpenMode() const { return args[5]; }
  uint64_t SecurityDescriptor() const { return args[8]; }
};

// One Log call.
struct LogEntry {
  uint32_t level;
  std::string text;
};

// Files live in memory by exact name. Create with open mode (parameter 5) 1
// opens an existing file for reading (2 when missing); any other mode
// creates the file if needed and opens it for writing, keeping its bytes.
// Handles start at 0x100 and are never 0. Thread-safe: every operation
// takes one mutex.
class FakeInnerManager final : public IProtocolManager {
 public:
  FakeInnerManager() = default;
  FakeInnerManager(const FakeInnerManager&) = delete;
  FakeInnerManager& operator=(const FakeInnerManager&) = delete;

  // ---- test controls ----
  // The `nth` call (1 = the next) to `slot` from now on returns `result`
  // without doing anything; with `sticky`, every call from then on does.
  void FailCall(int slot, uint32_t result, unsigned nth = 1, bool sticky = false);
  // Clears every pending fault.
  void ClearFaults();
  // Result of the host-defined slots (0, 1, 5, 7, 10, 14-20, 22, 23, 24).
  void SetGenericResult(uint32_t result);

  void PutFile(const WideString& name, const std::vector<uint8_t>& bytes);
  // From now on the file `name` keeps only its size: writes extend it and
  // store nothing, reads deliver zeros, FileBytes gives nothing. For files
  // of gigabytes that a test only measures.
  void KeepSizeOnly(const WideString& name);
  // The size of the file `name`; 0 when there is none.
  uint64_t FileSize(const WideString& name) const;
  bool HasFile(const WideString& name) const;
  std::vector<uint8_t> FileBytes(const WideString& name) const;
  // The file sizes at which Control code 15 ended a segment, in call order.
  std::vector<uint64_t> SegmentEnds(const WideString& name) const;
  // Handles opened and not yet closed or released.
  size_t OpenHandleCount() const;
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsTo(int slot) const;
  std::vector<LogEntry> Logs() const;
  void ClearCalls();

  // ---- the interface ----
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

 private:
  struct Fault {
    int slot;
    unsigned countdown;  // calls to `slot` still to pass before it fires
    uint32_t result;
    bool sticky;
  };
  struct OpenFile {
    WideString name;
    bool writable;
  };
  struct File {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> segmentEnds;
    bool sizeOnly = false;  // bytes stays empty; sizeOnlyLength is the size
    uint64_t sizeOnlyLength = 0;
    uint64_t Size() const { return sizeOnly ? sizeOnlyLength : bytes.size(); }
  };

  // Records the call; returns true with *result set when a fault fires.
  // mu_ must be held.
  bool Enter(int slot, std::vector<uint64_t> args, uint32_t* result, WideString name = {});
  uint32_t Generic(int slot, std::vector<uint64_t> args);

  mutable std::mutex mu_;
  std::map<WideString, File> files_;
  std::map<uint32_t, OpenFile> handles_;
  uint32_t nextHandle_ = 0x100;
  std::vector<RecordedCall> calls_;
  std::vector<LogEntry> logs_;
  std::vector<Fault> faults_;
  uint32_t genericResult_ = 0;
};

// A wide string from ASCII or UTF-8 text, for test names.
WideString W(const std::string& utf8);

}  // namespace testing_support
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_FAKE_INNER_MANAGER_H_
