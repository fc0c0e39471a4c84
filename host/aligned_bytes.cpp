/*
 * Holds a growable byte buffer whose memory is aligned for direct file access; resize replaces the
 * block when it is too small, and moves hand the block over and leave the source empty.
 */
#include "host/aligned_bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "host/platform/host_file.h"

namespace grainmere_host {

AlignedBytes::~AlignedBytes() { std::free(data_); }

AlignedBytes::AlignedBytes(AlignedBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

AlignedBytes& AlignedBytes::operator=(AlignedBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void AlignedBytes::resize(size_t n) {
  if (n > capacity_) {
    constexpr size_t kAlign = HostFile::kDirectAlignment;
    size_t room = capacity_ * 2 > n ? capacity_ * 2 : n;
    // std::aligned_alloc wants a size that is a multiple of the alignment, so room is rounded up;
    // were the alignment 4096, 5000 would become 8192.
    room = (room + kAlign - 1) / kAlign * kAlign;
    auto* grown = static_cast<uint8_t*>(std::aligned_alloc(kAlign, room));
    if (grown == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(grown, data_, size_);
    std::free(data_);
    data_ = grown;
    capacity_ = room;
  }
  size_ = n;
}

}  // namespace grainmere_host
