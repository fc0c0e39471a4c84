// The store's packs: append-only objects of compressed chunks kept by the
// store's backend under packs/<number>.pack (in a local folder, the files
// of its packs/ folder). Each process appends to a pack of its own, made
// when it first stores a chunk under the lowest free number above those
// the index names; packs are never rewritten in place. A prune copies the
// chunks still used out of mostly unused packs into new ones and then
// deletes the old packs.
//
// Pack layout, all fields little-endian: 8 bytes "GRMPACK1", 8 bytes zero,
// then entries, each: 4 bytes 0x4B4E4843, 4 bytes the chunk's length, 4
// bytes the stored length c, 32 bytes the chunk's SHA-256, c bytes: one
// zstd frame when c is less than the chunk's length, the chunk itself when
// c equals it (a chunk that does not compress is kept as it is; a frame is
// never as long as its chunk, since such a frame is not kept). From store
// format 6 an entry may instead be a frame entry, several neighbouring
// chunks compressed together (store/pack_frame.h). Bytes after the last
// entry that the index names (left by a crash) belong to no chunk and are
// never read.
#ifndef GRAINMERE_STORE_PACK_STORE_H_
#define GRAINMERE_STORE_PACK_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "chunking/chunk_hash.h"
#include "store/compression_setting.h"
#include "store/pack_frame.h"
#include "store/pack_write_behind.h"
#include "platform/host/host_file.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace grainmere_host {

// Where one stored chunk lies.
struct ChunkLocation {
  uint32_t pack = 0;         // the pack's number
  uint64_t offset = 0;       // byte offset of the entry in the pack
  // The entry's length less kPackEntryHeaderBytes: the stored length of a
  // one-chunk entry; for a chunk in a frame entry, that whole entry's.
  uint32_t storedBytes = 0;
  uint32_t rawBytes = 0;     // length of the chunk
};

// Size of an entry's fixed part before the frame.
constexpr uint32_t kPackEntryHeaderBytes = 44;
// Size of a pack's header before its first entry.
constexpr uint32_t kPackHeaderBytes = 16;
// A pack that has grown past this many bytes gets no more entries.
constexpr uint64_t kPackLimitBytes = 1ull << 30;

// Outcome of reading a chunk back.
enum class ChunkReadStatus {
  kOk,
  kIoError,  // the pack could not be opened or read
  kCorrupt,  // the entry does not hold the named chunk
};

// The encoder keeps a chunk as it is, without trying zstd, when the
// entropy of a sample of its bytes passes this many bits a byte.
constexpr double kIncompressibleBits = 7.75;
// The entropy in bits a byte of the distribution of every 4th byte of
// data[0, n), which random, encrypted or compressed data puts close to 8
// (about 7.9 for the 2048 bytes sampled from an 8 KiB chunk); 0 for a
// chunk shorter than 1 KiB, which is always tried. Thread-safe.
double SampledBitsPerByte(const uint8_t* data, size_t n);

// Turns chunks into the stored bytes of entries. Move-free, one per
// thread: not thread-safe, but encoders on different threads are
// independent.
class ChunkEncoder {
 public:
  ChunkEncoder();  // throws std::bad_alloc when zstd cannot make its context
  ~ChunkEncoder();
  ChunkEncoder(const ChunkEncoder&) = delete;
  ChunkEncoder& operator=(const ChunkEncoder&) = delete;

  // Makes later Encode calls use `compression` (zstd at its level, or
  // none); an encoder starts with the default, Compression().
  void SetCompression(const Compression& compression) { level_ = compression.zstdLevel; }
  // Makes chunks that compress go into frames of about `bytes` of chunk
  // data (at most kMaxFrameBytes); 0, the start: every chunk is an entry of
  // its own.
  void SetFrameBytes(size_t bytes) { frameBytes_ = bytes < kMaxFrameBytes ? bytes : kMaxFrameBytes; }
  // The frame size set; 0 when chunks are not framed.
  size_t frameBytes() const { return level_ == 0 ? 0 : frameBytes_; }
  // The most bytes Encode may write for a chunk of n bytes, and
  // EncodeFrame for n bytes of chunks.
  static size_t Bound(size_t n);
  // True when data[0, n) is worth trying to compress: a level is set and a
  // sample of its bytes is not close to random.
  bool Compressible(const uint8_t* data, size_t n) const;
  // Compresses data[0, n) (the chunks of a frame, one after the other) into
  // out[0, Bound(n)) as one zstd frame. Returns its length, which the
  // caller keeps only when it is shorter than n; 0 when zstd failed, with
  // *error saying why.
  size_t EncodeFrame(const uint8_t* data, size_t n, uint8_t* out, std::string* error);
  // Encodes data[0, n) (n >= 1) into out[0, Bound(n)): a zstd frame when it
  // is shorter than n, else the chunk's own bytes (also, without trying
  // zstd, when a sample of its bytes is close to random, and always with
  // no compression). Returns the stored length (n for a chunk kept as it
  // is); 0 when zstd failed, with *error saying why.
  size_t Encode(const uint8_t* data, size_t n, uint8_t* out, std::string* error);

 private:
  ZSTD_CCtx_s* context_ = nullptr;
  int level_ = kDefaultZstdLevel;  // zstd's level; 0: chunks are kept as they are
  size_t frameBytes_ = 0;          // see SetFrameBytes
};

// Turns an entry's stored bytes back into its chunk: the one place that
// knows how entries are encoded, used by every reader. One per thread.
class ChunkDecoder {
 public:
  ChunkDecoder();  // throws std::bad_alloc when zstd cannot make its context
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // Decodes stored[0, storedBytes) into out[0, rawBytes) and checks that it
  // is the chunk `hash`. True on success; false when the stored bytes are
  // no valid encoding of rawBytes bytes or the hash differs.
  bool Decode(const uint8_t* stored, uint32_t storedBytes, uint32_t rawBytes,
              const ChunkHash& hash, uint8_t* out);
  // Copies chunk `hash` (rawBytes long) out of the frame entry entry[0,
  // entryBytes) into out[0, rawBytes) and checks its hash. The frame is
  // decoded once for as long as it stays among the last few this decoder
  // decoded under the same (token, key) (token 0: never kept); entry may
  // be null when HoldsFrame(token, key). True on success; false when the
  // entry is no sound frame entry holding that chunk, or the hash differs.
  bool DecodeFrameMember(const uint8_t* entry, size_t entryBytes, const ChunkHash& hash,
                         uint32_t rawBytes, uint64_t token, uint64_t key, uint8_t* out);
  // True when the frame decoded under (token, key) is still kept.
  bool HoldsFrame(uint64_t token, uint64_t key) const;
  // Drops every decoded frame kept.
  void ForgetFrames();

 private:
  // A frame decoded, with its entry's fixed part.
  struct DecodedFrame {
    uint64_t token = 0;  // 0: empty
    uint64_t key = 0;
    size_t entryBytes = 0;
    std::vector<uint8_t> header;
    std::vector<uint8_t> decoded;
  };
  static constexpr size_t kKeptFrames = 2;

  ZSTD_DCtx_s* context_ = nullptr;
  DecodedFrame frames_[kKeptFrames];
  size_t nextFrame_ = 0;  // the slot a frame not kept goes into
};

// A token for ChunkDecoder::DecodeFrameMember that no other call gave, for
// one read of pack bytes into memory. Thread-safe.
uint64_t NewDecodeToken();

// Reads and appends the packs of one backend. Not thread-safe: the store
// calls it under its lock (but see CanReadAhead).
class PackStore {
 public:
  // Over *backend, which must outlive it. Packs are grown in place, so the
  // backend must be able to (Backend::NewAppendObject); appends fail on
  // one that cannot.
  explicit PackStore(grainmere_backends::Backend* backend);
  ~PackStore();
  PackStore(const PackStore&) = delete;
  PackStore& operator=(const PackStore&) = delete;

  // Makes later Append calls compress with `compression` (the default,
  // Compression(), until called).
  void SetCompression(const Compression& compression) { encoder_.SetCompression(compression); }
  // From now on a pack is ended before an entry would take it past
  // `limit` bytes, and at every Sync: for a backend that writes each pack
  // whole once it is ended (store/whole_pack_backend.h). 0: packs grow to
  // kPackLimitBytes and go on after a Sync.
  void SetWholePacks(uint64_t limit) { wholePackLimit_ = limit; }
  // New packs take numbers above `highest` (the highest the index names),
  // the lowest whose key is free; 0 until called.
  void SetHighestKnownPack(uint32_t highest) { highestKnown_ = highest; }
  // Compresses data[0, n) (n >= 1, named `hash`) and appends it to this
  // process's pack, starting a new pack when there is none or it is full.
  // Entries are gathered in memory and written in large pieces; they are
  // readable at once and durable after Sync.
  bool Append(const ChunkHash& hash, const uint8_t* data, size_t n, ChunkLocation* location,
              IoError* error);
  // As Append for a chunk of rawBytes bytes already encoded (by a
  // ChunkEncoder) into stored[0, storedBytes).
  bool AppendEncoded(const ChunkHash& hash, uint32_t rawBytes, const uint8_t* stored,
                     uint32_t storedBytes, ChunkLocation* location, IoError* error);
  // Appends one frame entry of the `count` (at least 2) chunks hashes[i],
  // lengths[i], which a ChunkEncoder compressed into frame[0, frameBytes);
  // locations[0, count) name them.
  bool AppendEncodedFrame(const ChunkHash* hashes, const uint32_t* lengths, size_t count,
                          const uint8_t* frame, uint32_t frameBytes, ChunkLocation* locations,
                          IoError* error);
  // Appends the `count` chunks hashes[i], lengths[i], whose bytes follow
  // each other in data, as a frame entry when they compress together
  // (those that look incompressible, and all when the frame is not
  // shorter, go in entries of their own); locations[0, count) name them.
  bool AppendFramed(const ChunkHash* hashes, const uint32_t* lengths, size_t count,
                    const uint8_t* data, ChunkLocation* locations, IoError* error);
  // The frame size of the encoder Append uses (SetFrameBytes).
  void SetFrameBytes(size_t bytes) { encoder_.SetFrameBytes(bytes); }
  size_t frameBytes() const { return encoder_.frameBytes(); }
  // Forces every entry appended so far, and the new packs' names, to
  // stable storage (Backend::WaitAcknowledged).
  // Once forcing a pack failed, every later call fails with that error:
  // the system may have dropped the bytes it could not write and report
  // success for the same file the next time.
  bool Sync(IoError* error);
  // Ends the pack being appended to once its writes are done (it is forced
  // to storage by the next Sync): the next Append starts a new pack. True
  // when there is none; false with *error, the pack kept, when its writes
  // failed.
  bool EndPack(IoError* error);
  // Reads the chunk `hash` at `location` into *data (its rawBytes bytes),
  // checking the entry, the frame and the hash of what it decompressed to.
  ChunkReadStatus Read(const ChunkLocation& location, const ChunkHash& hash,
                       std::vector<uint8_t>* data, std::string* error);
  // Checks that entry[0, kPackEntryHeaderBytes + location.storedBytes),
  // the entry at `location` as read from its pack, names the chunk `hash`
  // with the location's lengths, and decodes it into out[0,
  // location.rawBytes) with `decoder`. True when it is that chunk; false
  // when anything does not match. Thread-safe with a decoder per thread.
  // A frame entry's chunk is found by its name in the frame's list; the
  // decoded frame is kept in the decoder under (token, the entry's pack
  // and offset) for the next chunk of the same entry (token from
  // NewDecodeToken for one buffer of pack bytes; 0: not kept).
  static bool DecodeEntry(const uint8_t* entry, const ChunkLocation& location,
                          const ChunkHash& hash, ChunkDecoder* decoder, uint8_t* out,
                          uint64_t token = 0);
  // The key a decoded frame of the entry at `location` is kept under.
  static uint64_t FrameKey(const ChunkLocation& location) {
    return (uint64_t{location.pack} << 40) ^ location.offset;
  }
  // True when header[0, n) begins with a pack's header (n at least
  // kPackHeaderBytes); false otherwise.
  static bool HeaderSound(const uint8_t* header, size_t n);
  // True when pack `pack` may be read ahead through backend() from other
  // threads while this object goes on: any pack but the one this process
  // appends to (its last entries may still be in memory).
  bool CanReadAhead(uint32_t pack) const { return pack != writerPack_ || writerPack_ == 0; }
  // The backend, for reads ahead (Get and GetUncached are thread-safe).
  grainmere_backends::Backend* backend() const { return backend_; }
  // Reads only the fixed part of the entry at `location` and checks that it
  // names the chunk `hash` with the location's lengths, and that the entry
  // lies inside the pack: kOk, kCorrupt (with *error saying how), or
  // kIoError when the pack cannot be opened or read.
  ChunkReadStatus CheckEntry(const ChunkLocation& location, const ChunkHash& hash,
                             std::string* error);
  // Total bytes of all packs.
  bool TotalBytes(uint64_t* bytes, IoError* error) const;
  // Every pack: its number and size.
  bool ListPacks(std::map<uint32_t, uint64_t>* sizes, IoError* error) const;
  // Deletes pack `pack` (true when it was not there); the pack being
  // appended to is ended first (EndPack). Durable after Sync.
  bool RemovePack(uint32_t pack, IoError* error);
  // The file name of pack `pack` ("00000012.pack").
  static std::string PackFileName(uint32_t pack);
  // The backend's key of pack `pack` ("packs/00000012.pack").
  static std::string PackKey(uint32_t pack);

 private:
  bool StartPack(IoError* error);
  // Reads up to n bytes of pack `pack` at `offset` (the pack appended to
  // with its writes settled first).
  bool ReadPack(uint32_t pack, uint64_t offset, void* buffer, size_t n, size_t* got,
                IoError* error);
  // CheckEntry for an entry whose fixed part begins as a frame entry's.
  ChunkReadStatus CheckFrameEntry(const ChunkLocation& location, const ChunkHash& hash,
                                  std::string* error);
  // Reads the pack's header and checks its magic; kCorrupt otherwise.
  ChunkReadStatus CheckPackHeader(uint32_t pack, std::string* error);

  // Hands the write buffer to the write-behind thread.
  bool FlushBuffer(IoError* error);
  // Waits until every entry of the pack being appended to is in its file.
  bool SettleWrites(IoError* error);
  // Makes sure the current pack and the write buffer can take an entry of
  // storedBytes more bytes (a new pack, a flush). False with *error.
  bool Reserve(size_t storedBytes, IoError* error);
  // Writes the header of the entry whose stored bytes follow it at
  // buffer_[at + kPackEntryHeaderBytes, buffer_.size()) and makes it part of
  // the pack; *location names it.
  void Place(size_t at, const ChunkHash& hash, uint32_t rawBytes, uint32_t storedBytes,
             ChunkLocation* location);

  grainmere_backends::Backend* const backend_;
  // The pack this process appends to; null when there is none. Where it
  // takes writes past the engine's cache (writerAlignment_ not 0), full
  // buffers go that way, so that the kernel neither makes nor copies
  // pages for them.
  std::unique_ptr<grainmere_backends::AppendObject> writer_;
  size_t writerAlignment_ = 0;
  uint32_t writerPack_ = 0;  // its number; 0 when there is none
  uint32_t highestKnown_ = 0;  // see SetHighestKnownPack
  uint64_t wholePackLimit_ = 0;  // see SetWholePacks
  uint32_t highestMade_ = 0;   // the highest pack this object made
  uint64_t writerEnd_ = 0;   // its length, the buffered entries included
  // buffer_[0, buffer_.size()) holds the pack bytes [writerEnd_ -
  // buffer_.size(), writerEnd_), not yet written to the pack, except that
  // with writerAlignment_ set it starts at a multiple of that alignment
  // and its first bytes may be in the pack already (the end of the last
  // uncached write's alignment unit, written through the cache when the
  // pack was settled).
  AlignedBytes buffer_;
  bool syncFailed_ = false;               // forcing a pack failed; syncFailure_ says how
  IoError syncFailure_;
  // Other packs, opened for reading.
  std::map<uint32_t, std::unique_ptr<grainmere_backends::ObjectReader>> readers_;
  std::map<uint32_t, bool> headerChecked_;  // packs whose header was found sound
  std::map<uint32_t, uint64_t> sizes_;    // pack sizes last seen, for CheckEntry
  std::vector<uint8_t> scratch_;          // an entry being read
  std::vector<uint8_t> frameScratch_;     // chunks gathered into a frame
  // The fixed part of the frame entry CheckEntry read last (while
  // checkedFrameToken_ is not 0), at FrameKey checkedFrameKey_, of
  // checkedFrameBytes_ bytes in all.
  std::vector<uint8_t> checkedFrame_;
  int checkedFrameToken_ = 0;
  uint64_t checkedFrameKey_ = 0;
  size_t checkedFrameBytes_ = 0;
  // Frames decoded by Read stay in decoder_ under this token until a pack
  // is removed.
  uint64_t readToken_ = NewDecodeToken();
  ChunkEncoder encoder_;
  ChunkDecoder decoder_;
  // Declared last, so that it is destroyed (its writes done) before the
  // pack it writes to is.
  PackWriteBehind writeBehind_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_PACK_STORE_H_
