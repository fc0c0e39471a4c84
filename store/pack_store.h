// The store's pack files: append-only files of compressed chunks in the
// folder packs/, named <number>.pack. Each process appends to a pack of its
// own, made when it first stores a chunk; packs are never rewritten in
// place. A prune copies the chunks still used out of mostly unused packs
// into new ones and then deletes the old packs.
//
// Pack layout, all fields little-endian: 8 bytes "GRMPACK1", 8 bytes zero,
// then entries, each: 4 bytes 0x4B4E4843, 4 bytes the chunk's length, 4
// bytes the stored length c, 32 bytes the chunk's SHA-256, c bytes: one
// zstd frame when c is less than the chunk's length, the chunk itself when
// c equals it (a chunk that does not compress is kept as it is; a frame is
// never as long as its chunk, since such a frame is not kept). Bytes
// after the last entry that the index names (left by a crash) belong to no
// chunk and are never read.
#ifndef GRAINMERE_STORE_PACK_STORE_H_
#define GRAINMERE_STORE_PACK_STORE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chunking/chunk_hash.h"
#include "store/compression_setting.h"
#include "store/pack_write_behind.h"
#include "system/host_file.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace grainmere_host {

// Where one stored chunk lies.
struct ChunkLocation {
  uint32_t pack = 0;         // the pack's number
  uint64_t offset = 0;       // byte offset of the entry in the pack
  uint32_t storedBytes = 0;  // length of the compressed frame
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
  // The most bytes Encode may write for a chunk of n bytes.
  static size_t Bound(size_t n);
  // Encodes data[0, n) (n >= 1) into out[0, Bound(n)): a zstd frame when it
  // is shorter than n, else the chunk's own bytes (also, without trying
  // zstd, when a sample of its bytes is close to random, and always with
  // no compression). Returns the stored length (n for a chunk kept as it
  // is); 0 when zstd failed, with *error saying why.
  size_t Encode(const uint8_t* data, size_t n, uint8_t* out, std::string* error);

 private:
  ZSTD_CCtx_s* context_ = nullptr;
  int level_ = kDefaultZstdLevel;  // zstd's level; 0: chunks are kept as they are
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

 private:
  ZSTD_DCtx_s* context_ = nullptr;
};

// Reads and appends packs in one folder. Not thread-safe: the store calls
// it under its lock.
class PackStore {
 public:
  explicit PackStore(std::string folder);
  ~PackStore();
  PackStore(const PackStore&) = delete;
  PackStore& operator=(const PackStore&) = delete;

  // Makes later Append calls compress with `compression` (the default,
  // Compression(), until called).
  void SetCompression(const Compression& compression) { encoder_.SetCompression(compression); }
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
  // Forces every entry appended so far, and the folder entries of new
  // packs, to stable storage; nothing to do when nothing was appended.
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
  static bool DecodeEntry(const uint8_t* entry, const ChunkLocation& location,
                          const ChunkHash& hash, ChunkDecoder* decoder, uint8_t* out);
  // The open file of pack `pack` for reading ahead from other threads
  // (pread only); null for the pack this process appends to (its last
  // entries may still be in memory) or one that cannot be opened. Stays
  // valid until the pack is removed or the PackStore destroyed.
  const HostFile* ReadAheadFile(uint32_t pack);
  // As ReadAheadFile, the pack opened for reads past the page cache
  // (HostFile::kReadDirect); null also where the file system cannot do
  // that.
  const HostFile* ReadAheadDirectFile(uint32_t pack);
  // Reads only the fixed part of the entry at `location` and checks that it
  // names the chunk `hash` with the location's lengths, and that the entry
  // lies inside the pack: kOk, kCorrupt (with *error saying how), or
  // kIoError when the pack cannot be opened or read.
  ChunkReadStatus CheckEntry(const ChunkLocation& location, const ChunkHash& hash,
                             std::string* error);
  // Total bytes of all pack files in the folder.
  bool TotalBytes(uint64_t* bytes, IoError* error) const;
  // Every pack file in the folder: its number and size.
  bool ListPacks(std::map<uint32_t, uint64_t>* sizes, IoError* error) const;
  // Deletes pack `pack` (true when it was not there); a reader of it is
  // closed first, and the pack being appended to is ended (EndPack).
  bool RemovePack(uint32_t pack, IoError* error);
  // The file name of pack `pack` ("00000012.pack").
  static std::string PackFileName(uint32_t pack);

 private:
  bool StartPack(IoError* error);
  HostFile* Reader(uint32_t pack, IoError* error);
  std::string PackPath(uint32_t pack) const;
  // Reads the pack file's header and checks its magic; kCorrupt otherwise.
  ChunkReadStatus CheckPackHeader(uint32_t pack, HostFile* file, std::string* error);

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

  std::string folder_;
  HostFile writer_;          // the pack this process appends to
  // The same file opened for writes past the page cache, where the file
  // system allows: full buffers go there, so that the kernel neither
  // makes nor copies pages for them. Not open otherwise.
  HostFile writerDirect_;
  uint32_t writerPack_ = 0;  // its number; 0 when there is none
  uint64_t writerEnd_ = 0;   // its length, the buffered entries included
  // buffer_[0, buffer_.size()) holds the pack bytes [writerEnd_ -
  // buffer_.size(), writerEnd_), not yet written to the file, except that
  // with writerDirect_ open it starts at a multiple of the direct-write
  // alignment and its first bytes may be in the file already (the end of
  // the last direct write's alignment unit, written through the page cache
  // when the pack was settled).
  AlignedBytes buffer_;
  std::vector<HostFile> unsynced_;        // full packs not yet forced to storage
  bool writerDirty_ = false;              // entries appended since the last Sync
  bool folderDirty_ = false;              // a pack was made since the last Sync
  bool syncFailed_ = false;               // forcing a pack failed; syncFailure_ says how
  IoError syncFailure_;
  std::map<uint32_t, HostFile> readers_;  // other packs, opened for reading
  std::map<uint32_t, HostFile> directReaders_;  // and for reads past the page cache
  std::map<uint32_t, bool> headerChecked_;  // packs whose header was found sound
  std::vector<uint8_t> scratch_;          // an entry being read
  ChunkEncoder encoder_;
  ChunkDecoder decoder_;
  // Declared last, so that it is destroyed (its writes done) before the
  // files it writes to are closed.
  PackWriteBehind writeBehind_;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_PACK_STORE_H_
