// The test program's operator new and delete in every form, plain and
// aligned: malloc (or aligned_alloc) and free, with a switch per thread
// that makes one allocation fail and one that makes every other thread's
// fail. Every form is replaced, so that whatever form allocated a block,
// the free that the matching delete does is the right one.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/host/host_test_support.h"

namespace {

// Allocations on this thread before the one that fails; negative: none.
thread_local long allocationsBeforeFailure = -1;

// While set, every allocation on a thread other than the one that set it
// fails.
std::atomic<bool> othersFail{false};
std::thread::id othersFailFor;

bool Fails() noexcept {
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) return true;
  return othersFail.load(std::memory_order_acquire) && std::this_thread::get_id() != othersFailFor;
}

void* Allocate(std::size_t n) noexcept { return Fails() ? nullptr : std::malloc(n != 0 ? n : 1); }

void* AllocateAligned(std::size_t n, std::align_val_t align) noexcept {
  if (Fails()) return nullptr;
  const std::size_t alignment = static_cast<std::size_t>(align);
  // aligned_alloc takes sizes that are multiples of the alignment.
  const std::size_t rounded = (n + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded != 0 ? rounded : alignment);
}

void* AllocateOrThrow(std::size_t n) {
  void* block = Allocate(n);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* AllocateAlignedOrThrow(std::size_t n, std::align_val_t align) {
  void* block = AllocateAligned(n, align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace grainmere_host {
namespace test_support {

void FailAllocationAfter(long n) { allocationsBeforeFailure = n; }

void FailAllocationsOfOtherThreads(bool fail) {
  if (fail) othersFailFor = std::this_thread::get_id();
  othersFail.store(fail, std::memory_order_release);
}

}  // namespace test_support
}  // namespace grainmere_host

void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

void* operator new(std::size_t n, std::align_val_t a) { return AllocateAlignedOrThrow(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAlignedOrThrow(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}

void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
