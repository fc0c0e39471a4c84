// The test program's operator new and delete in every plain form: malloc
// and free, with a switch per thread that makes one allocation fail. Every
// form is replaced, so that whatever form allocated a block, the free that
// the matching delete does is the right one.
#include <cstdlib>
#include <new>

#include "tests/host/host_test_support.h"

namespace {

// Allocations on this thread before the one that fails; negative: none.
thread_local long allocationsBeforeFailure = -1;

void* Allocate(std::size_t n) noexcept {
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) return nullptr;
  return std::malloc(n != 0 ? n : 1);
}

void* AllocateOrThrow(std::size_t n) {
  void* block = Allocate(n);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace grainmere_host {
namespace test_support {

void FailAllocationAfter(long n) { allocationsBeforeFailure = n; }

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
