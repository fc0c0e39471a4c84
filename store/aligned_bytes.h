// A byte buffer whose storage starts at a multiple of kBufferAlignment, so
// that it can be written past the page cache. Unlike a
// vector, growing it leaves the new bytes unset: its users write every
// byte they keep.
#ifndef GRAINMERE_STORE_ALIGNED_BYTES_H_
#define GRAINMERE_STORE_ALIGNED_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace grainmere_host {

// The alignment of an AlignedBytes' storage: a multiple of what writes
// past the page cache ask.
constexpr size_t kBufferAlignment = 4096;

class AlignedBytes {
 public:
  AlignedBytes() = default;
  ~AlignedBytes();
  AlignedBytes(AlignedBytes&& other) noexcept;
  AlignedBytes& operator=(AlignedBytes&& other) noexcept;
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Makes the size n, keeping bytes [0, min(n, size())); bytes past the
  // old size are unset. Throws std::bad_alloc when the room cannot be had
  // (the buffer is then unchanged).
  void resize(size_t n);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_ALIGNED_BYTES_H_
