#include "store/pack_store.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/little_endian.h"

namespace grainmere_host {
namespace {

constexpr char kPackMagic[8] = {'G', 'R', 'M', 'P', 'A', 'C', 'K', '1'};
constexpr uint32_t kEntryMagic = 0x4B4E4843;
// Entries gathered before they are written to the pack file.
constexpr size_t kWriteBufferBytes = 4 << 20;

// The number of a pack file name "<digits>.pack"; 0 for other names.
uint32_t PackNumber(const std::string& name) {
  const std::string suffix = ".pack";
  if (name.size() <= suffix.size() || name.size() > suffix.size() + 9) return 0;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return 0;
  uint32_t number = 0;
  for (size_t i = 0; i + suffix.size() < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    number = number * 10 + static_cast<uint32_t>(name[i] - '0');
  }
  return number;
}

// The fast test for chunks that will not compress: the entropy of the
// distribution of every kSampleStride-th byte. Random, encrypted or
// compressed data gives close to 8 bits a byte (about 7.9 for the 2048
// bytes sampled from an 8 KiB chunk); above kIncompressibleBits zstd could
// gain at most a few percent, so it is not tried. Chunks shorter than
// kSampledChunkBytes are always tried.
constexpr size_t kSampleStride = 4;
constexpr size_t kSampledChunkBytes = 1024;
constexpr double kIncompressibleBits = 7.75;
// Counts below this have c * log2(c) in a table.
constexpr size_t kTabledCounts = 256;

bool LooksIncompressible(const uint8_t* data, size_t n) {
  if (n < kSampledChunkBytes) return false;
  // Four histograms, so that increments of equal bytes do not wait on
  // each other.
  uint32_t counts[4][256] = {};
  size_t samples = 0;
  size_t i = 0;
  for (; i + 4 * kSampleStride <= n; i += 4 * kSampleStride, samples += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + kSampleStride]];
    ++counts[2][data[i + 2 * kSampleStride]];
    ++counts[3][data[i + 3 * kSampleStride]];
  }
  // H = log2(N) - sum(c * log2(c)) / N over the byte values' counts c,
  // with c * log2(c) from a table for the small counts that near-random
  // data gives.
  static const std::array<double, kTabledCounts> kCLog2C = [] {
    std::array<double, kTabledCounts> table{};
    for (size_t c = 2; c < table.size(); ++c)
      table[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return table;
  }();
  double sum = 0;
  for (int value = 0; value < 256; ++value) {
    uint32_t c = counts[0][value] + counts[1][value] + counts[2][value] + counts[3][value];
    sum += c < kTabledCounts ? kCLog2C[c] : c * std::log2(static_cast<double>(c));
  }
  double bits = std::log2(static_cast<double>(samples)) - sum / static_cast<double>(samples);
  return bits > kIncompressibleBits;
}

}  // namespace

ChunkEncoder::ChunkEncoder() : context_(ZSTD_createCCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

ChunkEncoder::~ChunkEncoder() { ZSTD_freeCCtx(context_); }

size_t ChunkEncoder::Bound(size_t n) { return std::max(n, ZSTD_compressBound(n)); }

size_t ChunkEncoder::Encode(const uint8_t* data, size_t n, uint8_t* out, std::string* error) {
  if (level_ == 0 || LooksIncompressible(data, n)) {
    std::memcpy(out, data, n);
    return n;
  }
  size_t stored = ZSTD_compressCCtx(context_, out, Bound(n), data, n, level_);
  if (ZSTD_isError(stored)) {
    *error = std::string("cannot compress a chunk: ") + ZSTD_getErrorName(stored);
    return 0;
  }
  if (stored < n) return stored;
  // No shorter than the chunk: the chunk is kept as it is, which its
  // stored length equal to its length marks.
  std::memcpy(out, data, n);
  return n;
}

ChunkDecoder::ChunkDecoder() : context_(ZSTD_createDCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

ChunkDecoder::~ChunkDecoder() { ZSTD_freeDCtx(context_); }

bool ChunkDecoder::Decode(const uint8_t* stored, uint32_t storedBytes, uint32_t rawBytes,
                          const ChunkHash& hash, uint8_t* out) {
  if (storedBytes > rawBytes || rawBytes == 0) return false;
  if (storedBytes == rawBytes) {
    std::memcpy(out, stored, rawBytes);
  } else {
    size_t n = ZSTD_decompressDCtx(context_, out, rawBytes, stored, storedBytes);
    if (ZSTD_isError(n) || n != rawBytes) return false;
  }
  return HashChunk(out, rawBytes) == hash;
}

PackStore::PackStore(std::string folder) : folder_(std::move(folder)) {}

PackStore::~PackStore() = default;

std::string PackStore::PackFileName(uint32_t pack) {
  char name[32];
  std::snprintf(name, sizeof name, "%08u.pack", pack);
  return name;
}

std::string PackStore::PackPath(uint32_t pack) const { return folder_ + "/" + PackFileName(pack); }

bool PackStore::StartPack(IoError* error) {
  std::vector<std::string> names;
  if (!ListDirectoryNames(folder_, &names, error)) return false;
  uint32_t highest = 0;
  for (const std::string& name : names) {
    uint32_t n = PackNumber(name);
    if (n > highest) highest = n;
  }
  // Another process may take a number first; the exclusive create decides.
  for (uint32_t candidate = highest + 1; candidate < highest + 1000; ++candidate) {
    HostFile file;
    IoError openError;
    if (!HostFile::Open(PackPath(candidate), HostFile::Mode::kCreateExclusive, &file, &openError)) {
      if (StatPath(PackPath(candidate)) != PathKind::kMissing) continue;
      *error = openError;
      return false;
    }
    if (writerPack_ != 0) {
      // The full pack's files move: its writes must be done first.
      if (!SettleWrites(error)) return false;
      unsynced_.push_back(std::move(writer_));
    }
    writer_ = std::move(file);
    // Where the file system takes no direct writes, writerDirect_ stays
    // closed and the buffers go through the page cache.
    IoError ignored;
    HostFile::Open(PackPath(candidate), HostFile::Mode::kWriteDirect, &writerDirect_, &ignored);
    writerPack_ = candidate;
    // The header goes out with the first entries.
    buffer_.resize(kPackHeaderBytes);
    std::memset(buffer_.data(), 0, kPackHeaderBytes);
    std::memcpy(buffer_.data(), kPackMagic, sizeof kPackMagic);
    writerEnd_ = kPackHeaderBytes;
    writerDirty_ = true;
    folderDirty_ = true;
    return true;
  }
  error->number = 0;
  error->text = "cannot make a new pack in " + folder_;
  return false;
}

bool PackStore::Append(const ChunkHash& hash, const uint8_t* data, size_t n,
                       ChunkLocation* location, IoError* error) {
  // Encoded straight into the write buffer, behind room for the header.
  if (!Reserve(ChunkEncoder::Bound(n), error)) return false;
  size_t at = buffer_.size();
  buffer_.resize(at + kPackEntryHeaderBytes + ChunkEncoder::Bound(n));
  size_t stored = encoder_.Encode(data, n, buffer_.data() + at + kPackEntryHeaderBytes,
                                  &error->text);
  if (stored == 0) {
    buffer_.resize(at);
    error->number = 0;
    return false;
  }
  buffer_.resize(at + kPackEntryHeaderBytes + stored);
  Place(at, hash, static_cast<uint32_t>(n), static_cast<uint32_t>(stored), location);
  return true;
}

bool PackStore::AppendEncoded(const ChunkHash& hash, uint32_t rawBytes, const uint8_t* stored,
                              uint32_t storedBytes, ChunkLocation* location, IoError* error) {
  if (!Reserve(storedBytes, error)) return false;
  size_t at = buffer_.size();
  buffer_.resize(at + kPackEntryHeaderBytes + storedBytes);
  std::memcpy(buffer_.data() + at + kPackEntryHeaderBytes, stored, storedBytes);
  Place(at, hash, rawBytes, storedBytes, location);
  return true;
}

bool PackStore::Reserve(size_t storedBytes, IoError* error) {
  if (writerPack_ == 0 || writerEnd_ >= kPackLimitBytes) {
    if (!StartPack(error)) return false;
  }
  if (buffer_.size() + kPackEntryHeaderBytes + storedBytes > kWriteBufferBytes &&
      !FlushBuffer(error))
    return false;
  return true;
}

void PackStore::Place(size_t at, const ChunkHash& hash, uint32_t rawBytes, uint32_t storedBytes,
                      ChunkLocation* location) {
  uint8_t* header = buffer_.data() + at;
  grainmere::WriteUint32LE(header, kEntryMagic);
  grainmere::WriteUint32LE(header + 4, rawBytes);
  grainmere::WriteUint32LE(header + 8, storedBytes);
  std::memcpy(header + 12, hash.bytes.data(), hash.bytes.size());
  location->pack = writerPack_;
  location->offset = writerEnd_;
  location->storedBytes = storedBytes;
  location->rawBytes = rawBytes;
  writerEnd_ += kPackEntryHeaderBytes + size_t{storedBytes};
  writerDirty_ = true;
}

bool PackStore::FlushBuffer(IoError* error) {
  if (buffer_.empty()) return true;
  uint64_t start = writerEnd_ - buffer_.size();
  if (!writerDirect_.IsOpen()) {
    // An earlier piece that failed keeps these entries here; the
    // write-behind tries that piece again over whatever part reached the
    // file, and a later flush hands these over.
    return writeBehind_.Queue(&writer_, nullptr, start, &buffer_, buffer_.size(), error);
  }
  // Whole alignment units only; the rest stays at the front of the buffer.
  size_t whole = buffer_.size() / HostFile::kDirectAlignment * HostFile::kDirectAlignment;
  if (whole == 0) return true;
  return writeBehind_.Queue(&writerDirect_, &writer_, start, &buffer_, whole, error);
}

bool PackStore::SettleWrites(IoError* error) {
  if (!FlushBuffer(error) || !writeBehind_.Wait(error)) return false;
  // What is left of a direct writer's buffer goes through the page cache;
  // it stays in the buffer, since the next direct write covers its unit.
  if (writerDirect_.IsOpen() && !buffer_.empty())
    return writer_.WriteAt(writerEnd_ - buffer_.size(), buffer_.data(), buffer_.size(), error);
  return true;
}

bool PackStore::Sync(IoError* error) {
  if (syncFailed_) {
    *error = syncFailure_;
    return false;
  }
  if (!SettleWrites(error)) return false;
  for (HostFile& file : unsynced_) {
    if (!file.Sync(error)) {
      syncFailed_ = true;
      syncFailure_ = *error;
      return false;
    }
  }
  unsynced_.clear();
  if (writerDirty_) {
    if (!writer_.Sync(error)) {
      syncFailed_ = true;
      syncFailure_ = *error;
      return false;
    }
    writerDirty_ = false;
  }
  if (folderDirty_) {
    if (!SyncDirectory(folder_, error)) return false;
    folderDirty_ = false;
  }
  return true;
}

bool PackStore::EndPack(IoError* error) {
  if (writerPack_ == 0) return true;
  if (!SettleWrites(error)) return false;
  unsynced_.push_back(std::move(writer_));
  writerDirect_.Close();
  buffer_.clear();
  writerPack_ = 0;
  writerEnd_ = 0;
  writerDirty_ = false;  // unsynced_ has it now
  return true;
}

HostFile* PackStore::Reader(uint32_t pack, IoError* error) {
  if (pack == writerPack_ && writerPack_ != 0) return SettleWrites(error) ? &writer_ : nullptr;
  auto found = readers_.find(pack);
  if (found != readers_.end()) return &found->second;
  HostFile file;
  if (!HostFile::Open(PackPath(pack), HostFile::Mode::kRead, &file, error)) return nullptr;
  return &readers_.emplace(pack, std::move(file)).first->second;
}

ChunkReadStatus PackStore::Read(const ChunkLocation& location, const ChunkHash& hash,
                                std::vector<uint8_t>* data, std::string* error) {
  IoError ioError;
  HostFile* file = Reader(location.pack, &ioError);
  if (file == nullptr) {
    *error = ioError.text;
    return ChunkReadStatus::kIoError;
  }
  size_t total = kPackEntryHeaderBytes + static_cast<size_t>(location.storedBytes);
  scratch_.resize(total);
  size_t got = 0;
  uint64_t buffered = writerEnd_ - buffer_.size();
  if (location.pack == writerPack_ && location.offset >= buffered) {
    // Still in the write buffer.
    size_t at = static_cast<size_t>(location.offset - buffered);
    got = std::min(total, buffer_.size() - std::min(at, buffer_.size()));
    if (got > 0) std::memcpy(scratch_.data(), buffer_.data() + at, got);
  } else if (!file->ReadAt(location.offset, scratch_.data(), total, &got, &ioError)) {
    *error = ioError.text;
    return ChunkReadStatus::kIoError;
  }
  const uint8_t* header = scratch_.data();
  if (got != total || grainmere::ReadUint32LE(header) != kEntryMagic ||
      grainmere::ReadUint32LE(header + 4) != location.rawBytes ||
      grainmere::ReadUint32LE(header + 8) != location.storedBytes ||
      std::memcmp(header + 12, hash.bytes.data(), hash.bytes.size()) != 0) {
    *error = "pack " + PackPath(location.pack) + " does not hold chunk " + hash.Hex() +
             " at offset " + std::to_string(location.offset);
    return ChunkReadStatus::kCorrupt;
  }
  data->resize(location.rawBytes);
  if (!decoder_.Decode(scratch_.data() + kPackEntryHeaderBytes, location.storedBytes,
                       location.rawBytes, hash, data->data())) {
    *error = "damaged chunk in pack " + std::to_string(location.pack) + " (chunk " +
             hash.Hex().substr(0, 16) + " in " + PackPath(location.pack) + ")";
    return ChunkReadStatus::kCorrupt;
  }
  return ChunkReadStatus::kOk;
}

bool PackStore::DecodeEntry(const uint8_t* entry, const ChunkLocation& location,
                            const ChunkHash& hash, ChunkDecoder* decoder, uint8_t* out) {
  if (grainmere::ReadUint32LE(entry) != kEntryMagic ||
      grainmere::ReadUint32LE(entry + 4) != location.rawBytes ||
      grainmere::ReadUint32LE(entry + 8) != location.storedBytes ||
      std::memcmp(entry + 12, hash.bytes.data(), hash.bytes.size()) != 0)
    return false;
  return decoder->Decode(entry + kPackEntryHeaderBytes, location.storedBytes, location.rawBytes,
                         hash, out);
}

const HostFile* PackStore::ReadAheadDirectFile(uint32_t pack) {
  if (pack == writerPack_ && writerPack_ != 0) return nullptr;
  auto found = directReaders_.find(pack);
  if (found != directReaders_.end()) return found->second.IsOpen() ? &found->second : nullptr;
  HostFile file;
  IoError ignored;
  HostFile::Open(PackPath(pack), HostFile::Mode::kReadDirect, &file, &ignored);
  HostFile& kept = directReaders_.emplace(pack, std::move(file)).first->second;
  return kept.IsOpen() ? &kept : nullptr;
}

const HostFile* PackStore::ReadAheadFile(uint32_t pack) {
  if (pack == writerPack_ && writerPack_ != 0) return nullptr;
  IoError ignored;
  return Reader(pack, &ignored);
}

ChunkReadStatus PackStore::CheckPackHeader(uint32_t pack, HostFile* file, std::string* error) {
  if (headerChecked_.count(pack) != 0) return ChunkReadStatus::kOk;
  uint8_t header[kPackHeaderBytes] = {};
  size_t got = 0;
  IoError ioError;
  if (!file->ReadAt(0, header, sizeof header, &got, &ioError)) {
    *error = ioError.text;
    return ChunkReadStatus::kIoError;
  }
  if (got != sizeof header || std::memcmp(header, kPackMagic, sizeof kPackMagic) != 0) {
    *error = "pack " + PackFileName(pack) + " does not start as a pack";
    return ChunkReadStatus::kCorrupt;
  }
  headerChecked_[pack] = true;
  return ChunkReadStatus::kOk;
}

ChunkReadStatus PackStore::CheckEntry(const ChunkLocation& location, const ChunkHash& hash,
                                      std::string* error) {
  IoError ioError;
  HostFile* file = Reader(location.pack, &ioError);
  if (file == nullptr) {
    *error = StatPath(PackPath(location.pack)) == PathKind::kMissing
                 ? "pack " + PackFileName(location.pack) + " is missing"
                 : ioError.text;
    return StatPath(PackPath(location.pack)) == PathKind::kMissing ? ChunkReadStatus::kCorrupt
                                                                   : ChunkReadStatus::kIoError;
  }
  ChunkReadStatus status = CheckPackHeader(location.pack, file, error);
  if (status != ChunkReadStatus::kOk) return status;
  uint64_t size = 0;
  if (!file->Size(&size, &ioError)) {
    *error = ioError.text;
    return ChunkReadStatus::kIoError;
  }
  uint64_t end = location.offset + kPackEntryHeaderBytes + location.storedBytes;
  if (location.offset < kPackHeaderBytes || end > size) {
    *error = "pack " + PackFileName(location.pack) + " ends at " + std::to_string(size) +
             " bytes, before the entry at offset " + std::to_string(location.offset) +
             " that the index names";
    return ChunkReadStatus::kCorrupt;
  }
  uint8_t header[kPackEntryHeaderBytes];
  size_t got = 0;
  if (!file->ReadAt(location.offset, header, sizeof header, &got, &ioError)) {
    *error = ioError.text;
    return ChunkReadStatus::kIoError;
  }
  if (got != sizeof header || grainmere::ReadUint32LE(header) != kEntryMagic ||
      grainmere::ReadUint32LE(header + 4) != location.rawBytes ||
      grainmere::ReadUint32LE(header + 8) != location.storedBytes ||
      std::memcmp(header + 12, hash.bytes.data(), hash.bytes.size()) != 0) {
    *error = "pack " + PackFileName(location.pack) + " does not hold chunk " +
             hash.Hex().substr(0, 16) + " at offset " + std::to_string(location.offset);
    return ChunkReadStatus::kCorrupt;
  }
  return ChunkReadStatus::kOk;
}

bool PackStore::ListPacks(std::map<uint32_t, uint64_t>* sizes, IoError* error) const {
  sizes->clear();
  std::vector<std::string> names;
  if (!ListDirectoryNames(folder_, &names, error)) return false;
  for (const std::string& name : names) {
    uint32_t number = PackNumber(name);
    if (number == 0) continue;
    uint64_t size = 0;
    if (!FileSizeAt(folder_ + "/" + name, &size, error)) return false;
    (*sizes)[number] = size;
  }
  return true;
}

bool PackStore::RemovePack(uint32_t pack, IoError* error) {
  if (pack == writerPack_ && !EndPack(error)) return false;
  readers_.erase(pack);
  directReaders_.erase(pack);
  headerChecked_.erase(pack);
  return RemoveFile(PackPath(pack), error);
}

bool PackStore::TotalBytes(uint64_t* bytes, IoError* error) const {
  *bytes = 0;
  std::vector<std::string> names;
  if (!ListDirectoryNames(folder_, &names, error)) return false;
  for (const std::string& name : names) {
    uint64_t size = 0;
    if (PackNumber(name) != 0 && FileSizeAt(folder_ + "/" + name, &size, error)) *bytes += size;
  }
  return true;
}

}  // namespace grainmere_host
