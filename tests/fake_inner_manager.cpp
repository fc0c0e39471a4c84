/*
 * Keeps files in memory and answers a protocol manager's calls from them, so that tests can steer
 * and watch the code that makes the calls. Each call locks mu_ and passes through Enter, which
 * records it and may answer with a queued fault before any file or handle is touched. After that,
 * the file calls work on files_ and handles_, where a handle leads to its file by name, and the
 * numbered operations return genericResult_. Tests set up files and faults first, then read copies
 * of the contents, calls and logs.
 */
#include "tests/fake_inner_manager.h"

#include <algorithm>
#include <cstring>

#include "platform/process_heap.h"
#include "platform/utf8.h"

namespace grainmere {
namespace testing_support {

namespace {
// Turns a pointer into a number for the argument list. Only the address is recorded; it says
// nothing of what was stored there.
uint64_t P(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Cuts after the last slash or backslash, whichever comes later: "a/b\c" gives "c". A name with no
// separator comes back whole, one ending in a separator comes back empty.
WideString BaseName(const WideString& name) {
  size_t cut = name.find_last_of(static_cast<WideChar>('/'));
  size_t cut2 = name.find_last_of(static_cast<WideChar>('\\'));
  // npos is the largest value, so both tests for it are needed: a missing slash would beat every
  // backslash, and a missing backslash would beat every slash.
  if (cut == WideString::npos || (cut2 != WideString::npos && cut2 > cut)) cut = cut2;
  return cut == WideString::npos ? name : name.substr(cut + 1);
}
}  // namespace

WideString W(const std::string& utf8) { return Utf8ToWide(utf8); }

// nth counts calls to the slot from now on, starting at 1; 0 means the next call too. With nth 3
// the countdown starts at 2: two calls pass and the third fails. A sticky fault then goes on
// failing every later call until ClearFaults.
void FakeInnerManager::FailCall(int slot, uint32_t result, unsigned nth, bool sticky) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(Fault{slot, nth == 0 ? 0 : nth - 1, result, sticky});
}

void FakeInnerManager::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void FakeInnerManager::SetGenericResult(uint32_t result) {
  std::lock_guard<std::mutex> lock(mu_);
  genericResult_ = result;
}

void FakeInnerManager::KeepSizeOnly(const WideString& name) {
  std::lock_guard<std::mutex> lock(mu_);
  File& file = files_[name];
  // The length must be taken while the bytes are still there. From here on reads give zeros and
  // writes only move the length. A name not yet known gets an empty entry.
  file.sizeOnlyLength = file.Size();
  file.sizeOnly = true;
  file.bytes.clear();
  file.bytes.shrink_to_fit();
}

// A missing file gives 0, just like an empty one; HasFile tells them apart.
uint64_t FakeInnerManager::FileSize(const WideString& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(name);
  return it == files_.end() ? 0 : it->second.Size();
}

// Creates the file or replaces its bytes; the segment ends of an existing file stay.
void FakeInnerManager::PutFile(const WideString& name, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name].bytes = bytes;
}

bool FakeInnerManager::HasFile(const WideString& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.count(name) != 0;
}

// Empty for a missing file, and also for one reduced by KeepSizeOnly, whose bytes are gone.
std::vector<uint8_t> FakeInnerManager::FileBytes(const WideString& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(name);
  return it == files_.end() ? std::vector<uint8_t>() : it->second.bytes;
}

std::vector<uint64_t> FakeInnerManager::SegmentEnds(const WideString& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(name);
  return it == files_.end() ? std::vector<uint64_t>() : it->second.segmentEnds;
}

// Successful Create calls not yet matched by Close or Release, so a test can check for 0 at its
// end.
size_t FakeInnerManager::OpenHandleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_.size();
}

std::vector<RecordedCall> FakeInnerManager::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<RecordedCall> FakeInnerManager::CallsTo(int slot) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedCall> out;
  for (const RecordedCall& c : calls_)
    if (c.slot == slot) out.push_back(c);
  return out;
}

std::vector<LogEntry> FakeInnerManager::Logs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logs_;
}

// Forgets the recorded calls and logs only; files, open handles and pending faults stay.
void FakeInnerManager::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  logs_.clear();
}

// The caller must already hold mu_: it is not recursive, so locking it here would be an error. On
// true, *result holds the fault's code and the caller must return it; on false, *result is left
// unset.
bool FakeInnerManager::Enter(int slot, std::vector<uint64_t> args, uint32_t* result,
                             WideString name) {
  // Recorded before the faults are looked at, so calls that are made to fail show up as well.
  calls_.push_back(RecordedCall{slot, std::move(args), std::move(name)});
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->slot != slot) continue;
    // Each waiting fault for the slot counts this call, up to the one that fires. Firing ends the
    // walk, so faults queued behind it do not count the call.
    if (it->countdown > 0) {
      --it->countdown;
      continue;
    }
    *result = it->result;
    // Erasing invalidates the iterator, which is why the result is copied first and the loop is
    // left at once.
    if (!it->sticky) faults_.erase(it);
    return true;
  }
  return false;
}

// Takes the lock itself, so it must not be called with mu_ held. A queued fault goes before the
// general result.
uint32_t FakeInnerManager::Generic(int slot, std::vector<uint64_t> args) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(slot, std::move(args), &result)) return result;
  return genericResult_;
}

// The number given to Generic is the slot that FailCall and CallsTo match on; the arguments are
// recorded and otherwise ignored.
uint32_t FakeInnerManager::Operation0(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(0, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation1(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(1, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation5(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(5, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation7(uint32_t a, uint32_t b, uint32_t c) {
  return Generic(7, {a, b, c});
}
uint32_t FakeInnerManager::Operation10(uint32_t a, uint32_t b, uint32_t c) {
  return Generic(10, {a, b, c});
}
uint32_t FakeInnerManager::Operation14(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(14, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation15(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(15, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation16(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(16, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation17(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(17, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation18(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(18, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation19(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(19, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation20(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(20, {a, b, c, d});
}
uint32_t FakeInnerManager::Operation22(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  return Generic(22, {a, b, c, d});
}
// Only the address of the list is recorded; its contents are not read.
uint32_t FakeInnerManager::TwSetAssociatedFiles(uint32_t key, const void* list) {
  return Generic(23, {key, P(list)});
}
uint32_t FakeInnerManager::TwClearAssociatedFiles(uint32_t key) { return Generic(24, {key}); }

// p5 decides the mode: 1 needs an existing file and gives a handle that cannot write; any other
// value creates a missing file and gives a writable handle. An existing file keeps its contents
// either way.
uint32_t FakeInnerManager::Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3,
                                  uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7,
                                  void* securityDescriptor, uint32_t* handle, void* extra,
                                  FileInfoRecord* record) {
  std::lock_guard<std::mutex> lock(mu_);
  WideString n(name);
  uint32_t result;
  // The name is recorded as text besides its address, since the caller's buffer may be gone when a
  // test looks at the call.
  if (Enter(kSlotCreate,
            {P(name), p1, p2, p3, p4, p5, p6, p7, P(securityDescriptor), P(handle), P(extra),
             P(record)},
            &result, n))
    return result;
  auto it = files_.find(n);
  if (p5 == 1) {
    if (it == files_.end()) return gm_result::kFileNotFound;
  } else if (it == files_.end()) {
    it = files_.emplace(n, File()).first;
  }
  // Numbers go up and are not handed out again after a close, so a stale handle is refused instead
  // of reaching a newer file.
  uint32_t h = nextHandle_++;
  handles_[h] = OpenFile{n, p5 != 1};
  *handle = h;
  if (record != nullptr) {
    // The fill comes first, then size and name over it, so a test can recognise the bytes a caller
    // should have left alone.
    std::memset(record->bytes, 0xA5, sizeof(record->bytes));  // host bytes
    record->SetSize(it->second.Size());
    WideString base = BaseName(n);
    // A longer name is cut to kNameUnits - 1 units, which leaves room for a closing zero.
    record->SetName(base.data(), std::min(base.size(), FileInfoRecord::kNameUnits - 1));
  }
  return gm_result::kSuccess;
}

// A fault returns before the erase, so the handle then stays open and still counts in
// OpenHandleCount.
uint32_t FakeInnerManager::Close(uint32_t handle, uint32_t arg) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotClose, {handle, arg}, &result)) return result;
  return handles_.erase(handle) ? gm_result::kSuccess : gm_result::kInvalidHandle;
}

// Ends the handle just as Close does, so whichever of the two comes second on the same handle gets
// kInvalidHandle.
uint32_t FakeInnerManager::Release(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotRelease, {handle}, &result)) return result;
  return handles_.erase(handle) ? gm_result::kSuccess : gm_result::kInvalidHandle;
}

// Needs a real record, unlike Create, and opens no handle. Its fill byte differs from Create's, so
// a record shows which call filled it.
uint32_t FakeInnerManager::QueryInfo(const WideChar* name, FileInfoRecord* record) {
  std::lock_guard<std::mutex> lock(mu_);
  WideString n(name);
  uint32_t result;
  if (Enter(kSlotQueryInfo, {P(name), P(record)}, &result, n)) return result;
  auto it = files_.find(n);
  if (it == files_.end()) return gm_result::kFileNotFound;
  std::memset(record->bytes, 0x5A, sizeof(record->bytes));
  record->SetSize(it->second.Size());
  WideString base = BaseName(n);
  record->SetName(base.data(), std::min(base.size(), FileInfoRecord::kNameUnits - 1));
  return gm_result::kSuccess;
}

// Changes nothing: the values are recorded for the test and only the handle is checked.
uint32_t FakeInnerManager::SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3,
                                   uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7,
                                   uint32_t a8, uint32_t a9) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotSetInfo, {handle, a1, a2, a3, a4, a5, a6, a7, a8, a9}, &result)) return result;
  return handles_.count(handle) ? gm_result::kSuccess : gm_result::kInvalidHandle;
}

uint32_t FakeInnerManager::Flush(uint32_t handle, uint32_t arg) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotFlush, {handle, arg}, &result)) return result;
  return handles_.count(handle) ? gm_result::kSuccess : gm_result::kInvalidHandle;
}

// Lists every file whatever directory is asked for, with the path cut off each name. The array
// comes from the process heap and passes to the caller to release; on failure neither output is
// set.
uint32_t FakeInnerManager::ListDirectory(uint32_t directory, FileInfoRecord** records,
                                         uint32_t* count) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotListDirectory, {directory, P(records), P(count)}, &result)) return result;
  size_t n = files_.size();
  FileInfoRecord* array =
      static_cast<FileInfoRecord*>(ProcessHeapAllocate(sizeof(FileInfoRecord) * (n ? n : 1)));
  if (array == nullptr) return gm_result::kOutOfMemory;
  size_t i = 0;
  for (const auto& f : files_) {
    // Fills each record with its index, so records can be told apart; the low byte repeats after
    // 256 of them.
    std::memset(array[i].bytes, static_cast<int>(i & 0xFF), sizeof(array[i].bytes));
    array[i].SetSize(f.second.Size());
    WideString base = BaseName(f.first);
    array[i].SetName(base.data(), std::min(base.size(), FileInfoRecord::kNameUnits - 1));
    ++i;
  }
  *records = array;
  *count = static_cast<uint32_t>(n);
  return gm_result::kSuccess;
}

uint32_t FakeInnerManager::Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                                uint32_t length, void* buffer, uint32_t* count) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotRead, {handle, offsetLow, offsetHigh, length, P(buffer), P(count)}, &result))
    return result;
  auto h = handles_.find(handle);
  if (h == handles_.end()) return gm_result::kInvalidHandle;
  const File& file = files_[h->second.name];
  const std::vector<uint8_t>& bytes = file.bytes;
  uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  // The comparison keeps the unsigned subtraction from wrapping. Reading at or past the end
  // succeeds with a count of 0; with 10 bytes, a read of 4 at offset 8 gives 2.
  uint64_t available = offset < file.Size() ? file.Size() - offset : 0;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(available, length));
  if (n > 0 && file.sizeOnly) std::memset(buffer, 0, n);
  // The test for n matters: with nothing to copy, the offset may lie past the end, where no
  // pointer may be formed.
  if (n > 0 && !file.sizeOnly) std::memcpy(buffer, bytes.data() + offset, n);
  *count = n;
  return gm_result::kSuccess;
}

uint32_t FakeInnerManager::Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh,
                                 uint32_t length, const void* buffer, uint32_t* count) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotWrite, {handle, offsetLow, offsetHigh, length, P(buffer), P(count)}, &result))
    return result;
  auto h = handles_.find(handle);
  if (h == handles_.end()) return gm_result::kInvalidHandle;
  // Only handles from a Create with p5 other than 1 may write; the file is left as it was.
  if (!h->second.writable) return gm_result::kAccessDenied;
  File& file = files_[h->second.name];
  std::vector<uint8_t>& bytes = file.bytes;
  uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  if (file.sizeOnly) {
    // The length only grows: at length 100, writing 10 bytes at 50 leaves 100, and writing them at
    // 95 gives 105.
    file.sizeOnlyLength = std::max<uint64_t>(file.sizeOnlyLength, offset + length);
    *count = length;
    return gm_result::kSuccess;
  }
  // Growing fills any gap with zeros: writing 2 bytes at offset 8 of a 4-byte file gives 10 bytes,
  // with 4 to 7 zero.
  if (offset + length > bytes.size()) bytes.resize(offset + length);
  if (length > 0) std::memcpy(bytes.data() + offset, buffer, length);
  *count = length;
  return gm_result::kSuccess;
}

uint32_t FakeInnerManager::Control(uint32_t handle, uint32_t code, uint32_t arg) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotControl, {handle, code, arg}, &result)) return result;
  auto h = handles_.find(handle);
  if (h == handles_.end()) return gm_result::kInvalidHandle;
  // Notes the file's size at this moment as the end of a segment. Other codes succeed without
  // effect on a valid handle.
  if (code == kControlEndSegment) {
    File& f = files_[h->second.name];
    f.segmentEnds.push_back(f.Size());
  }
  return gm_result::kSuccess;
}

uint32_t FakeInnerManager::Log(uint32_t level, const char* text) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t result;
  if (Enter(kSlotLog, {level, P(text)}, &result)) return result;
  // Reached only if no fault fired, so a Log call made to fail appears in Calls but not in Logs.
  logs_.push_back(LogEntry{level, text});
  return gm_result::kSuccess;
}

}  // namespace testing_support
}  // namespace grainmere
