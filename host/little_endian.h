// Little-endian fields of the store's files.
#ifndef GRAINMERE_HOST_LITTLE_ENDIAN_H_
#define GRAINMERE_HOST_LITTLE_ENDIAN_H_

#include <cstdint>

namespace grainmere_host {

// Turn four or eight bytes into an integer and back, lowest byte first, by shifts alone, so the
// result depends neither on the host's byte order nor on p being aligned. The bytes 01 02 00 00
// read as 513.
inline uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t ReadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadLe32(p)) | static_cast<uint64_t>(ReadLe32(p + 4)) << 32;
}
inline void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_LITTLE_ENDIAN_H_
