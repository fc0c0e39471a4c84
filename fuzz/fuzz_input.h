// Typed values taken from the front of one fuzz input, and the check that
// ends a run when a harness finds the module breaking one of its rules.
#ifndef GRAINMERE_FUZZ_FUZZ_INPUT_H_
#define GRAINMERE_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace grainmere {
namespace fuzzing {

// Reads little-endian values from data[0, size) front to back. Once the
// input is used up every value reads as 0 and every run of bytes is empty,
// so a harness never reads past its input and short inputs stay valid.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Bytes not yet taken.
  size_t remaining() const { return size_ - pos_; }
  bool empty() const { return pos_ == size_; }

  uint8_t U8() { return static_cast<uint8_t>(Little(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Little(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Little(4)); }
  uint64_t U64() { return Little(8); }
  bool Bool() { return (U8() & 1) != 0; }

  // A value in [0, bound), bound > 0, from as few bytes as the bound needs.
  uint32_t Below(uint32_t bound) {
    uint64_t v = bound <= 0x100 ? U8() : bound <= 0x10000 ? U16() : U32();
    return static_cast<uint32_t>(v % bound);
  }

  // Up to `count` bytes (fewer when the input ends first).
  std::vector<uint8_t> Bytes(size_t count) {
    if (count > remaining()) count = remaining();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + count);
    pos_ += count;
    return out;
  }

  // Everything not yet taken.
  std::vector<uint8_t> Rest() { return Bytes(remaining()); }

 private:
  // The next `width` bytes as a little-endian number; missing bytes are 0.
  uint64_t Little(size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width && pos_ < size_; ++i) v |= static_cast<uint64_t>(data_[pos_++]) << (8 * i);
    return v;
  }

  const uint8_t* data_;  // data[0, size) is the input; data[0, pos) is taken
  size_t size_;
  size_t pos_ = 0;
};

// Reports a broken rule and aborts, which libFuzzer records as a crash and
// the corpus replay as a failed test.
[[noreturn]] inline void FuzzFailure(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzzing
}  // namespace grainmere

// Aborts the run with the condition's text when `cond` is false.
#define GM_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::grainmere::fuzzing::FuzzFailure(__FILE__, __LINE__, #cond))

#endif  // GRAINMERE_FUZZ_FUZZ_INPUT_H_
