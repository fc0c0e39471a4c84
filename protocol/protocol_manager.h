// The file-protocol interface that a storage host's chain of managers
// implements, as this module sees it and as hosts must declare it.
//
// Calling convention: every slot and GetProtocolFilter use GM_CALL, which is
// __stdcall on 32-bit Windows (the object pointer first on the stack, the
// callee pops its arguments) and the platform default elsewhere.
//
// Names: all file names are zero-terminated UTF-16 strings of WideChar.
//
// Listing arrays: the array that ListDirectory hands out is allocated from
// the process heap (HeapAlloc(GetProcessHeap(), 0, n) on Windows, malloc
// elsewhere); whoever receives it frees it the same way.
#ifndef GRAINMERE_PROTOCOL_PROTOCOL_MANAGER_H_
#define GRAINMERE_PROTOCOL_PROTOCOL_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/protocol_codes.h"

#if defined(_WIN32) && !defined(_WIN64)
#define GM_CALL __stdcall
#else
#define GM_CALL
#endif

#if defined(_WIN32)
// One UTF-16 code unit.
typedef wchar_t WideChar;
#else
// One UTF-16 code unit.
typedef char16_t WideChar;
#endif
static_assert(sizeof(WideChar) == 2, "WideChar must be one UTF-16 code unit");

// Result numbers: 32-bit Windows system error numbers.
namespace gm_result {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;     // an operation the manager lacks
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidData = 13;        // a write the filter refuses
constexpr uint32_t kOutOfMemory = 14;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kAlreadyExists = 183;
// Results of a storage host's own failures.
constexpr uint32_t kCrcError = 23;           // stored data failed its check
constexpr uint32_t kWriteFault = 29;         // the storage could not be written
constexpr uint32_t kReadFault = 30;          // the storage could not be read
constexpr uint32_t kDiskFull = 112;          // no space left for the data
}  // namespace gm_result

// A wide string of UTF-16 units.
typedef std::basic_string<WideChar> WideString;

// The host's record describing one file: 576 bytes, little-endian. Only the
// size and the name have a meaning here; every other byte belongs to the host
// and is copied unchanged.
struct FileInfoRecord {
  static constexpr size_t kSizeOffset = 40;
  static constexpr size_t kNameOffset = 52;
  static constexpr size_t kNameUnits = 261;  // the terminating zero included

  // bytes[0, 576) hold the record exactly as the host lays it out.
  unsigned char bytes[576];

  // The file size in bytes (unsigned 64-bit little-endian at byte 40).
  uint64_t Size() const {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[kSizeOffset + i];
    return v;
  }
  // Stores `size` at byte 40.
  void SetSize(uint64_t size) {
    for (int i = 0; i < 8; ++i) bytes[kSizeOffset + i] = static_cast<unsigned char>(size >> (8 * i));
  }
  // Unit i of the name field, i < kNameUnits.
  WideChar NameUnit(size_t i) const {
    return static_cast<WideChar>(bytes[kNameOffset + 2 * i] | (bytes[kNameOffset + 2 * i + 1] << 8));
  }
  // Stores unit i of the name field, i < kNameUnits.
  void SetNameUnit(size_t i, WideChar unit) {
    bytes[kNameOffset + 2 * i] = static_cast<unsigned char>(unit & 0xFF);
    bytes[kNameOffset + 2 * i + 1] = static_cast<unsigned char>((unit >> 8) & 0xFF);
  }
  // Units before the terminating zero; kNameUnits when the field holds none.
  size_t NameLength() const {
    size_t n = 0;
    while (n < kNameUnits && NameUnit(n) != 0) ++n;
    return n;
  }
  // The name up to its terminator (or the whole field when it has none).
  WideString NameString() const {
    WideString s;
    size_t n = NameLength();
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) s.push_back(NameUnit(i));
    return s;
  }
  // Writes name[0, length) and a terminating zero; false, with the field
  // untouched, when that needs more than kNameUnits units.
  bool SetName(const WideChar* name, size_t length) {
    if (length + 1 > kNameUnits) return false;
    for (size_t i = 0; i < length; ++i) SetNameUnit(i, name[i]);
    SetNameUnit(length, 0);
    return true;
  }
};
static_assert(sizeof(FileInfoRecord) == 576, "FileInfoRecord is 576 bytes");
static_assert(FileInfoRecord::kNameOffset + 2 * FileInfoRecord::kNameUnits <= 576,
              "the name field lies inside the record");

// The protocol-manager interface: exactly 26 operations in slot order, each
// returning a 32-bit result number. No slot destroys the object.
class IProtocolManager {
 public:
  // Slot 0: defined by the host.
  virtual uint32_t GM_CALL Operation0(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  // Slot 1: defined by the host.
  virtual uint32_t GM_CALL Operation1(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  // Slot 2: opens `name`. p1..p7 are the open parameters (p5 the open mode:
  // 1 read, 2 write). On 0 the handle (never 0) is stored through `handle`
  // and `record`, if not null, is filled for the opened file.
  virtual uint32_t GM_CALL Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3,
                                  uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7,
                                  void* securityDescriptor, uint32_t* handle, void* extra,
                                  FileInfoRecord* record) = 0;
  // Slot 3: closes `handle`.
  virtual uint32_t GM_CALL Close(uint32_t handle, uint32_t arg) = 0;
  // Slot 4: releases `handle`.
  virtual uint32_t GM_CALL Release(uint32_t handle) = 0;
  // Slot 5: defined by the host.
  virtual uint32_t GM_CALL Operation5(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  // Slot 6: fills `record` for `name`; 0 when the file exists, 2 when not.
  virtual uint32_t GM_CALL QueryInfo(const WideChar* name, FileInfoRecord* record) = 0;
  // Slot 7: defined by the host.
  virtual uint32_t GM_CALL Operation7(uint32_t a, uint32_t b, uint32_t c) = 0;
  // Slot 8: changes the information of an open file.
  virtual uint32_t GM_CALL SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3,
                                   uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7,
                                   uint32_t a8, uint32_t a9) = 0;
  // Slot 9: makes an open file durable.
  virtual uint32_t GM_CALL Flush(uint32_t handle, uint32_t arg) = 0;
  // Slot 10: defined by the host.
  virtual uint32_t GM_CALL Operation10(uint32_t a, uint32_t b, uint32_t c) = 0;
  // Slot 11: lists a directory into a process-heap array of records.
  virtual uint32_t GM_CALL ListDirectory(uint32_t directory, FileInfoRecord** records,
                                         uint32_t* count) = 0;
  // Slot 12: reads up to `length` bytes at the 64-bit offset (low half
  // first); the count delivered, short at the end of a file, goes to *count.
  virtual uint32_t GM_CALL Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                                uint32_t length, void* buffer, uint32_t* count) = 0;
  // Slot 13: writes `length` bytes at the 64-bit offset; the count to *count.
  virtual uint32_t GM_CALL Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                                 uint32_t length, const void* buffer, uint32_t* count) = 0;
  // Slots 14 to 20: defined by the host.
  virtual uint32_t GM_CALL Operation14(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  virtual uint32_t GM_CALL Operation15(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  virtual uint32_t GM_CALL Operation16(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  virtual uint32_t GM_CALL Operation17(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  virtual uint32_t GM_CALL Operation18(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  virtual uint32_t GM_CALL Operation19(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  virtual uint32_t GM_CALL Operation20(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  // Slot 21: a control code on an open file; code 15 (argument 0) ends the
  // file's current dedup segment at the bytes written so far.
  virtual uint32_t GM_CALL Control(uint32_t handle, uint32_t code, uint32_t arg) = 0;
  // Slot 22: defined by the host.
  virtual uint32_t GM_CALL Operation22(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  // Slot 23: registers the VMDK names of an associated-file list under `key`.
  virtual uint32_t GM_CALL TwSetAssociatedFiles(uint32_t key, const void* list) = 0;
  // Slot 24: forgets the registrations made under `key`.
  virtual uint32_t GM_CALL TwClearAssociatedFiles(uint32_t key) = 0;
  // Slot 25: a diagnostic: a host-defined level and zero-terminated UTF-8.
  virtual uint32_t GM_CALL Log(uint32_t level, const char* text) = 0;
};

#endif  // GRAINMERE_PROTOCOL_PROTOCOL_MANAGER_H_
