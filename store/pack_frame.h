// Frames: one pack entry that holds several chunks that followed each other
// in a backup, compressed together as one zstd frame, so that zstd works on
// a few hundred KiB of neighbouring data instead of one chunk at a time.
// Each chunk keeps its own name and index row; the row names the frame
// entry (its offset, and its length as every entry's: kPackEntryHeaderBytes
// plus its stored length), and the frame's own list says where in the
// decoded frame the chunk lies.
//
// Frame entry layout, all fields little-endian: 4 bytes 0x4D415246, 4 bytes
// the member count k (at least 2), 4 bytes the zstd frame's length c, 4
// bytes the decoded frame's length (the members' lengths summed), then k
// times the member's SHA-256 (32 bytes) and its length (4 bytes), in the
// order of the decoded frame, then the c bytes of the frame, which carries
// zstd's checksum of its decoded bytes (damage anywhere in the frame fails
// all of it, and so every chunk it holds). A frame entry never holds fewer
// than 2 chunks, so its fixed part (16 + 36k bytes) is
// always longer than kPackEntryHeaderBytes.
#ifndef GRAINMERE_STORE_PACK_FRAME_H_
#define GRAINMERE_STORE_PACK_FRAME_H_

#include <cstddef>
#include <cstdint>

#include "chunking/chunk_hash.h"

namespace grainmere_host {

constexpr uint32_t kFrameMagic = 0x4D415246;
// The frame entry's fixed part before its member list, and one member.
constexpr size_t kFrameFixedBytes = 16;
constexpr size_t kFrameMemberBytes = 36;
// Chunk bytes gathered into one frame by default, and the most a store
// may be set to (a frame is decoded whole for any chunk of it).
constexpr size_t kDefaultFrameBytes = 256 << 10;
constexpr size_t kMaxFrameBytes = 4 << 20;

// The length of a frame entry's fixed part for `members` members.
inline size_t FrameHeaderBytes(size_t members) {
  return kFrameFixedBytes + kFrameMemberBytes * members;
}

// True when entry[0, 4) is a frame entry's magic.
bool IsFrameEntry(const uint8_t* entry);

// Writes the fixed part of a frame entry of `count` members (hashes[i],
// lengths[i]) and a zstd frame of frameBytes bytes into out[0,
// FrameHeaderBytes(count)). Always succeeds.
void WriteFrameHeader(const ChunkHash* hashes, const uint32_t* lengths, size_t count,
                      uint32_t frameBytes, uint8_t* out);

// What a frame entry says of one of its members.
struct FrameMemberPlace {
  size_t headerBytes = 0;   // the entry's fixed part
  uint32_t frameBytes = 0;  // the zstd frame's length, after the fixed part
  uint32_t decodedBytes = 0;
  uint32_t inFrame = 0;     // the member's first byte in the decoded frame
};

// Finds chunk `hash` of rawBytes bytes in the frame entry entry[0,
// entryBytes) (its fixed part and frame, all of it): true with *place when
// the entry is a well-formed frame entry exactly entryBytes long that lists
// that chunk with that length; false otherwise.
bool FindFrameMember(const uint8_t* entry, size_t entryBytes, const ChunkHash& hash,
                     uint32_t rawBytes, FrameMemberPlace* place);

// Reads a frame entry's fixed part from header[0, n): true with the member
// count, the zstd frame's length and the decoded length when n covers
// kFrameFixedBytes and the magic and counts are sound; false otherwise.
bool ReadFrameCounts(const uint8_t* header, size_t n, uint32_t* members, uint32_t* frameBytes,
                     uint32_t* decodedBytes);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_PACK_FRAME_H_
