/*
 * Manages one aligned heap block that has a single owner: moves hand it over and leave the source
 * empty but usable, and the destructor frees it. Only resize allocates; shrinking keeps the block,
 * so growing again within the capacity costs no copy.
 */
#include "store/aligned_bytes.h"

#include <cstring>
#include <new>
#include <utility>


namespace grainmere_host {

namespace {

constexpr std::align_val_t kAlign{kBufferAlignment};

void Free(uint8_t* data) {
  // Storage from the aligned operator new must be released with the same alignment.
  if (data != nullptr) ::operator delete(data, kAlign);
}

}  // namespace

AlignedBytes::~AlignedBytes() { Free(data_); }

AlignedBytes::AlignedBytes(AlignedBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

AlignedBytes& AlignedBytes::operator=(AlignedBytes&& other) noexcept {
  // Without this test a self-move would free the block and then lose it.
  if (this != &other) {
    Free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void AlignedBytes::resize(size_t n) {
  if (n > capacity_) {
    constexpr size_t kUnit = kBufferAlignment;
    size_t room = capacity_ * 2 > n ? capacity_ * 2 : n;
    // Rounds up to whole alignment units: from capacity 4096, a size of 5000 gets the doubled
    // 8192, while 10000 gets 12288.
    room = (room + kUnit - 1) / kUnit * kUnit;
    // Allocates before any member changes, so a throw leaves the buffer intact.
    auto* grown = static_cast<uint8_t*>(::operator new(room, kAlign));  // throws bad_alloc
    if (size_ > 0) std::memcpy(grown, data_, size_);
    Free(data_);
    data_ = grown;
    capacity_ = room;
  }
  size_ = n;
}

}  // namespace grainmere_host
