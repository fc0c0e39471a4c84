// Endian-neutral encoding of on-disk and on-the-wire fields, least-significant
// byte first: little-endian reads and writes, byte by byte, so that no
// field depends on the host's byte order or on a struct layout.
#ifndef GRAINMERE_PROTOCOL_LITTLE_ENDIAN_H_
#define GRAINMERE_PROTOCOL_LITTLE_ENDIAN_H_

#include <cstdint>

namespace grainmere {

// The unsigned 16-bit little-endian value at p[0, 2).
inline uint16_t ReadUint16LE(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The unsigned 32-bit little-endian value at p[0, 4).
inline uint32_t ReadUint32LE(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The unsigned 64-bit little-endian value at p[0, 8).
inline uint64_t ReadUint64LE(const unsigned char* p) {
  return static_cast<uint64_t>(ReadUint32LE(p)) | (static_cast<uint64_t>(ReadUint32LE(p + 4)) << 32);
}

// Stores `v` little-endian at p[0, 4).
inline void WriteUint32LE(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Stores `v` little-endian at p[0, 8).
inline void WriteUint64LE(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace grainmere

#endif  // GRAINMERE_PROTOCOL_LITTLE_ENDIAN_H_
