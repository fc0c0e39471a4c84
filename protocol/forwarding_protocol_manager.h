// A manager that forwards every slot to another manager: the base for
// managers that change only some of the 26 slots and pass the rest on.
#ifndef GRAINMERE_PROTOCOL_FORWARDING_PROTOCOL_MANAGER_H_
#define GRAINMERE_PROTOCOL_FORWARDING_PROTOCOL_MANAGER_H_

#include "protocol/protocol_manager.h"

// Every slot calls the same slot of `target` with its arguments unchanged
// and returns its result. `*target` must outlive this object and is never
// released by it. Subclasses override only the slots they change. As
// thread-safe as the target.
class ForwardingProtocolManager : public IProtocolManager {
 public:
  // Forwards to `target`, which must not be null.
  explicit ForwardingProtocolManager(IProtocolManager* target) : target_(target) {}
  // A subclass copied by value into this class would become a plain forwarder, with its overrides
  // gone but the same target.
  ForwardingProtocolManager(const ForwardingProtocolManager&) = delete;
  ForwardingProtocolManager& operator=(const ForwardingProtocolManager&) = delete;

  // The manager every slot is forwarded to.
  IProtocolManager* target() const { return target_; }

  // The call is virtual on target_, so it reaches the target's own override, and forwarders can be
  // stacked. No slot here calls another slot of this object, so overriding one leaves the others
  // as they are.
  uint32_t GM_CALL Operation0(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation0(a, b, c, d);
  }
  uint32_t GM_CALL Operation1(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation1(a, b, c, d);
  }
  // The target stores its handle straight into the caller's variable, so handles are the target's
  // own numbers. A subclass that hands out different ones must also override the slots that take a
  // handle, such as Close, Read, Write and Control.
  uint32_t GM_CALL Create(const WideChar* name, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                          uint32_t p5, uint32_t p6, uint32_t p7, void* securityDescriptor,
                          uint32_t* handle, void* extra, FileInfoRecord* record) override {
    return target_->Create(name, p1, p2, p3, p4, p5, p6, p7, securityDescriptor, handle, extra,
                           record);
  }
  uint32_t GM_CALL Close(uint32_t handle, uint32_t arg) override {
    return target_->Close(handle, arg);
  }
  // This releases a file handle, not the target object.
  uint32_t GM_CALL Release(uint32_t handle) override { return target_->Release(handle); }
  uint32_t GM_CALL Operation5(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation5(a, b, c, d);
  }
  // The record comes back as the target filled it. A subclass that changes the size or name shown
  // for a file has to do so here and also in Create and ListDirectory, which fill records too.
  uint32_t GM_CALL QueryInfo(const WideChar* name, FileInfoRecord* record) override {
    return target_->QueryInfo(name, record);
  }
  uint32_t GM_CALL Operation7(uint32_t a, uint32_t b, uint32_t c) override {
    return target_->Operation7(a, b, c);
  }
  uint32_t GM_CALL SetInfo(uint32_t handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                           uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                           uint32_t a9) override {
    return target_->SetInfo(handle, a1, a2, a3, a4, a5, a6, a7, a8, a9);
  }
  // Nothing is buffered in this class, so the target's flush covers all that was written through
  // it.
  uint32_t GM_CALL Flush(uint32_t handle, uint32_t arg) override {
    return target_->Flush(handle, arg);
  }
  uint32_t GM_CALL Operation10(uint32_t a, uint32_t b, uint32_t c) override {
    return target_->Operation10(a, b, c);
  }
  // The array passes from the target to the caller, who frees it. Freeing it here would leave the
  // caller with a dangling pointer.
  uint32_t GM_CALL ListDirectory(uint32_t directory, FileInfoRecord** records,
                                 uint32_t* count) override {
    return target_->ListDirectory(directory, records, count);
  }
  // The offset halves travel separately: 5 GiB is offsetLow 0x40000000 and offsetHigh 1. A
  // subclass that does arithmetic on offsets must join them first, or carries out of the low half
  // are lost.
  uint32_t GM_CALL Read(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                        void* buffer, uint32_t* count) override {
    return target_->Read(handle, offsetLow, offsetHigh, length, buffer, count);
  }
  // The count is the target's. A subclass that passes on a different length has to set *count in
  // terms of the caller's bytes.
  uint32_t GM_CALL Write(uint32_t handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length,
                         const void* buffer, uint32_t* count) override {
    return target_->Write(handle, offsetLow, offsetHigh, length, buffer, count);
  }
  uint32_t GM_CALL Operation14(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation14(a, b, c, d);
  }
  uint32_t GM_CALL Operation15(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation15(a, b, c, d);
  }
  uint32_t GM_CALL Operation16(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation16(a, b, c, d);
  }
  uint32_t GM_CALL Operation17(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation17(a, b, c, d);
  }
  uint32_t GM_CALL Operation18(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation18(a, b, c, d);
  }
  uint32_t GM_CALL Operation19(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation19(a, b, c, d);
  }
  uint32_t GM_CALL Operation20(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation20(a, b, c, d);
  }
  uint32_t GM_CALL Control(uint32_t handle, uint32_t code, uint32_t arg) override {
    return target_->Control(handle, code, arg);
  }
  uint32_t GM_CALL Operation22(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    return target_->Operation22(a, b, c, d);
  }
  // The list pointer is only handed on, and the same key must reach the target again in
  // TwClearAssociatedFiles for it to find the registrations.
  uint32_t GM_CALL TwSetAssociatedFiles(uint32_t key, const void* list) override {
    return target_->TwSetAssociatedFiles(key, list);
  }
  uint32_t GM_CALL TwClearAssociatedFiles(uint32_t key) override {
    return target_->TwClearAssociatedFiles(key);
  }
  uint32_t GM_CALL Log(uint32_t level, const char* text) override {
    return target_->Log(level, text);
  }

 private:
  // The pointer is fixed for the object's life, so it needs no lock. It isn't checked for null in
  // the constructor or in any slot.
  IProtocolManager* const target_;
};

#endif  // GRAINMERE_PROTOCOL_FORWARDING_PROTOCOL_MANAGER_H_
