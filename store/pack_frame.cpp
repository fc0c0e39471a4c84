/*
 * Writes and reads the fixed part of a frame entry, the header and member list in front of the
 * compressed bytes. ReadFrameCounts checks the header alone, and FindFrameMember builds on it to
 * locate one chunk by walking the list and summing lengths. Nothing is decompressed here.
 */
#include "store/pack_frame.h"

#include <cstring>

#include "protocol/little_endian.h"

namespace grainmere_host {

// Reads four bytes unconditionally, so the caller must have checked that they exist.
bool IsFrameEntry(const uint8_t* entry) { return grainmere::ReadUint32LE(entry) == kFrameMagic; }

void WriteFrameHeader(const ChunkHash* hashes, const uint32_t* lengths, size_t count,
                      uint32_t frameBytes, uint8_t* out) {
  uint64_t decoded = 0;
  for (size_t i = 0; i < count; ++i) decoded += lengths[i];
  grainmere::WriteUint32LE(out, kFrameMagic);
  grainmere::WriteUint32LE(out + 4, static_cast<uint32_t>(count));
  grainmere::WriteUint32LE(out + 8, frameBytes);
  grainmere::WriteUint32LE(out + 12, static_cast<uint32_t>(decoded));
  uint8_t* member = out + kFrameFixedBytes;
  for (size_t i = 0; i < count; ++i, member += kFrameMemberBytes) {
    std::memcpy(member, hashes[i].bytes.data(), hashes[i].bytes.size());
    grainmere::WriteUint32LE(member + 32, lengths[i]);
  }
}

bool ReadFrameCounts(const uint8_t* header, size_t n, uint32_t* members, uint32_t* frameBytes,
                     uint32_t* decodedBytes) {
  // The length test must come first, as IsFrameEntry has no bound of its own.
  if (n < kFrameFixedBytes || !IsFrameEntry(header)) return false;
  *members = grainmere::ReadUint32LE(header + 4);
  *frameBytes = grainmere::ReadUint32LE(header + 8);
  *decodedBytes = grainmere::ReadUint32LE(header + 12);
  // The outputs are already filled when this returns false, so they mean something only on true.
  return *members >= 2 && *decodedBytes != 0 && *decodedBytes <= kMaxFrameBytes * 2;
}

bool FindFrameMember(const uint8_t* entry, size_t entryBytes, const ChunkHash& hash,
                     uint32_t rawBytes, FrameMemberPlace* place) {
  uint32_t members = 0;
  uint32_t frameBytes = 0;
  uint32_t decodedBytes = 0;
  if (!ReadFrameCounts(entry, entryBytes, &members, &frameBytes, &decodedBytes)) return false;
  const uint64_t headerBytes = kFrameFixedBytes + uint64_t{kFrameMemberBytes} * members;
  // Two members and a 1000-byte frame need 16 + 72 + 1000 = 1088 bytes exactly. This also keeps
  // the loop below inside the entry, whatever member count it claims.
  if (headerBytes + frameBytes != entryBytes) return false;
  const uint8_t* member = entry + kFrameFixedBytes;
  uint64_t at = 0;
  bool found = false;
  for (uint32_t i = 0; i < members; ++i, member += kFrameMemberBytes) {
    const uint32_t length = grainmere::ReadUint32LE(member + 32);
    // The first match wins if a chunk is listed twice, but the walk goes on because the total is
    // needed. With lengths 100, 200 and 300, the third chunk lies at 300 and the sum ends at 600.
    if (!found && length == rawBytes &&
        std::memcmp(member, hash.bytes.data(), hash.bytes.size()) == 0) {
      place->inFrame = static_cast<uint32_t>(at);
      found = true;
    }
    at += length;
  }
  // A list whose lengths do not add up to the decoded length is refused even if the chunk was
  // found; inFrame may have been written by then.
  if (!found || at != decodedBytes) return false;
  place->headerBytes = static_cast<size_t>(headerBytes);
  place->frameBytes = frameBytes;
  place->decodedBytes = decodedBytes;
  return true;
}

}  // namespace grainmere_host
