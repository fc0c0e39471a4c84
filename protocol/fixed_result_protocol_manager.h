// A manager that answers every slot with one fixed result and does nothing
// else: the base for managers that serve only some of the 26 slots.
#ifndef GRAINMERE_PROTOCOL_FIXED_RESULT_PROTOCOL_MANAGER_H_
#define GRAINMERE_PROTOCOL_FIXED_RESULT_PROTOCOL_MANAGER_H_

#include "protocol/protocol_manager.h"

// Every slot returns `result` and touches none of its arguments (no count,
// handle or record is written). Subclasses override the slots they serve.
// Thread-safe: it keeps no state but the result.
class FixedResultProtocolManager : public IProtocolManager {
 public:
  // Answers every slot with `result`.
  explicit FixedResultProtocolManager(uint32_t result) : result_(result) {}
  // Copying is off because this class is concrete: a subclass copied by value into it would lose
  // its overrides and answer every slot with the bare result.
  FixedResultProtocolManager(const FixedResultProtocolManager&) = delete;
  FixedResultProtocolManager& operator=(const FixedResultProtocolManager&) = delete;

  // The parameters are unnamed because nothing reads them, but their number, types and GM_CALL
  // must still match the interface: on 32-bit Windows the callee pops the arguments.
  uint32_t GM_CALL Operation0(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  uint32_t GM_CALL Operation1(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  // With no handle stored, a result of 0 would report an open that the caller can't use, so a
  // subclass built on 0 needs its own Create.
  uint32_t GM_CALL Create(const WideChar*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          uint32_t, uint32_t, void*, uint32_t*, void*, FileInfoRecord*) override {
    return result_;
  }
  // The handle isn't checked, so closing one that was never opened gets the same answer.
  uint32_t GM_CALL Close(uint32_t, uint32_t) override { return result_; }
  uint32_t GM_CALL Release(uint32_t) override { return result_; }
  uint32_t GM_CALL Operation5(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  // The interface reads 0 as "exists" and 2 as "not found", so a manager built with kFileNotFound
  // reports every name as missing, while kInvalidFunction reports neither.
  uint32_t GM_CALL QueryInfo(const WideChar*, FileInfoRecord*) override { return result_; }
  uint32_t GM_CALL Operation7(uint32_t, uint32_t, uint32_t) override { return result_; }
  uint32_t GM_CALL SetInfo(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           uint32_t, uint32_t, uint32_t) override {
    return result_;
  }
  uint32_t GM_CALL Flush(uint32_t, uint32_t) override { return result_; }
  uint32_t GM_CALL Operation10(uint32_t, uint32_t, uint32_t) override { return result_; }
  // No array is allocated, so after this call the caller has nothing from this slot to free.
  uint32_t GM_CALL ListDirectory(uint32_t, FileInfoRecord**, uint32_t*) override { return result_; }
  // Because *count keeps its old value, a caller must look at the result before it uses the count.
  uint32_t GM_CALL Read(uint32_t, uint32_t, uint32_t, uint32_t, void*, uint32_t*) override {
    return result_;
  }
  uint32_t GM_CALL Write(uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint32_t*) override {
    return result_;
  }
  uint32_t GM_CALL Operation14(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  uint32_t GM_CALL Operation15(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  uint32_t GM_CALL Operation16(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  uint32_t GM_CALL Operation17(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  uint32_t GM_CALL Operation18(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  uint32_t GM_CALL Operation19(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  uint32_t GM_CALL Operation20(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  // The code isn't looked at, so kControlEndSegment ends nothing here.
  uint32_t GM_CALL Control(uint32_t, uint32_t, uint32_t) override { return result_; }
  uint32_t GM_CALL Operation22(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override {
    return result_;
  }
  uint32_t GM_CALL TwSetAssociatedFiles(uint32_t, const void*) override { return result_; }
  uint32_t GM_CALL TwClearAssociatedFiles(uint32_t) override { return result_; }
  uint32_t GM_CALL Log(uint32_t, const char*) override { return result_; }

 private:
  // Set once by the constructor and const from then on, which is why slots can read it from
  // several threads without a lock.
  const uint32_t result_;
};

#endif  // GRAINMERE_PROTOCOL_FIXED_RESULT_PROTOCOL_MANAGER_H_
