// An inner manager that accepts every call and keeps nothing: the cheapest
// possible manager below the filter, for benchmarks and fuzz harnesses that
// must see the filter's own cost or feed it listings of their choosing.
#ifndef GRAINMERE_TESTS_SUPPORT_DROPPING_INNER_MANAGER_H_
#define GRAINMERE_TESTS_SUPPORT_DROPPING_INNER_MANAGER_H_

#include <cstdint>

#include "protocol/fixed_result_protocol_manager.h"
#include "protocol/protocol_manager.h"

namespace grainmere {
namespace testing_support {

// Every slot answers 0. Create hands out rising handles (never 0) and fills
// the record with zeros and the size 0; Write reports every byte written and
// drops them; Read, unless a subclass serves it, delivers nothing;
// QueryInfo reports every file as present and empty; ListDirectory gives
// an empty listing. Subclasses override the slots they serve. Not
// thread-safe except where a subclass says so.
class DroppingInnerManager : public FixedResultProtocolManager {
 public:
  DroppingInnerManager() : FixedResultProtocolManager(gm_result::kSuccess) {}
  DroppingInnerManager(const DroppingInnerManager&) = delete;
  DroppingInnerManager& operator=(const DroppingInnerManager&) = delete;

  uint32_t GM_CALL Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                          uint32_t p5, uint32_t p6, uint32_t p7, void* securityDescriptor,
                          uint32_t* handle, void* extra, FileInfoRecord* record) override;
  uint32_t GM_CALL QueryInfo(const WideChar* name, FileInfoRecord* record) override;
  uint32_t GM_CALL ListDirectory(uint32_t directory, FileInfoRecord** records,
                                 uint32_t* count) override;
  uint32_t GM_CALL Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                        void* buffer, uint32_t* count) override;
  uint32_t GM_CALL Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                         const void* buffer, uint32_t* count) override;

 private:
  uint32_t nextHandle_ = 0x100;  // the next handle Create gives
};

}  // namespace testing_support
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_SUPPORT_DROPPING_INNER_MANAGER_H_
