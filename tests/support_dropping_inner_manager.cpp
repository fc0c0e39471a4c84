/*
 * Answers inner-manager calls with success while keeping no file data, so the counter that Create
 * advances is the sole state carried from call to call. The methods here ignore the names and
 * handles passed to them, so Read or Write needs no earlier Create.
 */
#include "tests/support_dropping_inner_manager.h"

#include <cstring>

namespace grainmere {
namespace testing_support {

uint32_t DroppingInnerManager::Create(const WideChar*, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t, void*, uint32_t* handle,
                                      void*, FileInfoRecord* record) {
  *handle = nextHandle_++;
  // Once 0xFFFFFFFF has been handed out the counter wraps to 0; restarting at 0x100 keeps 0 from
  // being given as a handle.
  if (nextHandle_ == 0) nextHandle_ = 0x100;
  if (record != nullptr) std::memset(record->bytes, 0, sizeof(record->bytes));
  return gm_result::kSuccess;
}

uint32_t DroppingInnerManager::QueryInfo(const WideChar*, FileInfoRecord* record) {
  if (record != nullptr) std::memset(record->bytes, 0, sizeof(record->bytes));
  return gm_result::kSuccess;
}

uint32_t DroppingInnerManager::ListDirectory(uint32_t, FileInfoRecord** records,
                                             uint32_t* count) {
  *records = nullptr;
  *count = 0;
  return gm_result::kSuccess;
}

uint32_t DroppingInnerManager::Read(uint32_t, uint32_t, uint32_t, uint32_t, void*,
                                    uint32_t* count) {
  if (count != nullptr) *count = 0;
  return gm_result::kSuccess;
}

uint32_t DroppingInnerManager::Write(uint32_t, uint32_t, uint32_t, uint32_t length, const void*,
                                     uint32_t* count) {
  // Echoing the requested length keeps a caller that compares the two from seeing a short write.
  if (count != nullptr) *count = length;
  return gm_result::kSuccess;
}

}  // namespace testing_support
}  // namespace grainmere
