#include "store/pack_store.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/little_endian.h"
#include "store/backend_errors.h"

namespace grainmere_host {
namespace {

constexpr char kPackMagic[8] = {'G', 'R', 'M', 'P', 'A', 'C', 'K', '1'};
constexpr uint32_t kEntryMagic = 0x4B4E4843;
// Entries gathered before they are written to the pack file.
constexpr size_t kWriteBufferBytes = 4 << 20;

constexpr const char* kPackPrefix = "packs/";
// How many numbers above the highest known a new pack tries: others may
// hold the next ones (their packs not yet in the index).
constexpr uint32_t kPackNumberTries = 1000;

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
// Counts below this have c * log2(c) in a table.
constexpr size_t kTabledCounts = 256;

}  // namespace

double SampledBitsPerByte(const uint8_t* data, size_t n) {
  if (n < kSampledChunkBytes) return 0;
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
  return std::log2(static_cast<double>(samples)) - sum / static_cast<double>(samples);
}

namespace {

bool LooksIncompressible(const uint8_t* data, size_t n) {
  return SampledBitsPerByte(data, n) > kIncompressibleBits;
}

}  // namespace

ChunkEncoder::ChunkEncoder() : context_(ZSTD_createCCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

ChunkEncoder::~ChunkEncoder() { ZSTD_freeCCtx(context_); }

size_t ChunkEncoder::Bound(size_t n) { return std::max(n, ZSTD_compressBound(n)); }

bool ChunkEncoder::Compressible(const uint8_t* data, size_t n) const {
  return level_ != 0 && !LooksIncompressible(data, n);
}

size_t ChunkEncoder::EncodeFrame(const uint8_t* data, size_t n, uint8_t* out, std::string* error) {
  // A frame carries zstd's checksum of its decoded bytes, so that damage
  // anywhere in it fails it whole: every chunk it holds reads as damaged,
  // and a later backup stores them all again.
  ZSTD_CCtx_reset(context_, ZSTD_reset_session_and_parameters);
  size_t stored = ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level_);
  if (!ZSTD_isError(stored)) stored = ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(stored)) stored = ZSTD_compress2(context_, out, Bound(n), data, n);
  if (ZSTD_isError(stored)) {
    *error = std::string("cannot compress a frame: ") + ZSTD_getErrorName(stored);
    return 0;
  }
  return stored;
}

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

uint64_t NewDecodeToken() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

bool ChunkDecoder::HoldsFrame(uint64_t token, uint64_t key) const {
  if (token == 0) return false;
  for (const DecodedFrame& frame : frames_) {
    if (frame.token == token && frame.key == key) return true;
  }
  return false;
}

void ChunkDecoder::ForgetFrames() {
  for (DecodedFrame& frame : frames_) frame.token = 0;
}

bool ChunkDecoder::DecodeFrameMember(const uint8_t* entry, size_t entryBytes,
                                     const ChunkHash& hash, uint32_t rawBytes, uint64_t token,
                                     uint64_t key, uint8_t* out) {
  DecodedFrame* frame = nullptr;
  for (DecodedFrame& kept : frames_) {
    if (token != 0 && kept.token == token && kept.key == key && kept.entryBytes == entryBytes)
      frame = &kept;
  }
  FrameMemberPlace place;
  if (frame != nullptr) {
    // The kept fixed part stands for the entry: the member list of the
    // bytes that were decoded (only the fixed part is read).
    if (!FindFrameMember(frame->header.data(), entryBytes, hash, rawBytes, &place)) return false;
  } else {
    if (entry == nullptr || !FindFrameMember(entry, entryBytes, hash, rawBytes, &place))
      return false;
    frame = &frames_[nextFrame_];
    nextFrame_ = (nextFrame_ + 1) % kKeptFrames;
    frame->token = 0;
    frame->decoded.resize(place.decodedBytes);
    size_t n = ZSTD_decompressDCtx(context_, frame->decoded.data(), place.decodedBytes,
                                   entry + place.headerBytes, place.frameBytes);
    if (ZSTD_isError(n) || n != place.decodedBytes) return false;
    frame->header.assign(entry, entry + place.headerBytes);
    frame->entryBytes = entryBytes;
    frame->key = key;
    frame->token = token;
  }
  std::memcpy(out, frame->decoded.data() + place.inFrame, rawBytes);
  return HashChunk(out, rawBytes) == hash;
}

namespace {

bool Failed(IoError* error, const grainmere_backends::BackendError& failed) {
  *error = IoErrorOf(failed);
  return false;
}

}  // namespace

PackStore::PackStore(grainmere_backends::Backend* backend) : backend_(backend) {}

PackStore::~PackStore() = default;

std::string PackStore::PackFileName(uint32_t pack) {
  char name[32];
  std::snprintf(name, sizeof name, "%08u.pack", pack);
  return name;
}

std::string PackStore::PackKey(uint32_t pack) { return kPackPrefix + PackFileName(pack); }

bool PackStore::StartPack(IoError* error) {
  // Numbers go up from the highest the index names (or this object made):
  // the first free key wins, and another process racing for it takes the
  // next.
  const uint32_t highest = std::max(highestKnown_, highestMade_);
  for (uint32_t candidate = highest + 1; candidate < highest + kPackNumberTries; ++candidate) {
    std::unique_ptr<grainmere_backends::AppendObject> object;
    grainmere_backends::BackendError failed;
    if (!backend_->NewAppendObject(PackKey(candidate), &object, &failed)) {
      if (failed.kind == grainmere_backends::BackendErrorKind::kExists) continue;
      return Failed(error, failed);
    }
    if (writerPack_ != 0) {
      // The full pack's writes must be done before it is let go; the
      // backend forces it to storage at the next Sync.
      if (!SettleWrites(error)) return false;
    }
    writer_ = std::move(object);
    writerAlignment_ = writer_->UncachedAlignment();
    // The buffer's storage keeps kBufferAlignment; a coarser alignment
    // than that is not met, and the pack is written through the cache.
    if (writerAlignment_ == 0 || kBufferAlignment % writerAlignment_ != 0) writerAlignment_ = 0;
    writerPack_ = candidate;
    highestMade_ = candidate;
    // The header goes out with the first entries.
    buffer_.resize(kPackHeaderBytes);
    std::memset(buffer_.data(), 0, kPackHeaderBytes);
    std::memcpy(buffer_.data(), kPackMagic, sizeof kPackMagic);
    writerEnd_ = kPackHeaderBytes;
    return true;
  }
  error->number = 0;
  error->text = "cannot make a new pack in " + backend_->Describe() + " (packs " +
                std::to_string(highest + 1) + " to " +
                std::to_string(highest + kPackNumberTries - 1) + " are taken)";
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

bool PackStore::AppendEncodedFrame(const ChunkHash* hashes, const uint32_t* lengths, size_t count,
                                   const uint8_t* frame, uint32_t frameBytes,
                                   ChunkLocation* locations, IoError* error) {
  const size_t headerBytes = FrameHeaderBytes(count);
  const size_t entryBytes = headerBytes + frameBytes;
  // Counted as every entry is: a fixed part of kPackEntryHeaderBytes and
  // the rest, which a frame entry's longer fixed part is part of.
  const size_t storedBytes = entryBytes - kPackEntryHeaderBytes;
  if (!Reserve(storedBytes, error)) return false;
  const size_t at = buffer_.size();
  buffer_.resize(at + entryBytes);
  WriteFrameHeader(hashes, lengths, count, frameBytes, buffer_.data() + at);
  std::memcpy(buffer_.data() + at + headerBytes, frame, frameBytes);
  for (size_t i = 0; i < count; ++i) {
    locations[i].pack = writerPack_;
    locations[i].offset = writerEnd_;
    locations[i].storedBytes = static_cast<uint32_t>(storedBytes);
    locations[i].rawBytes = lengths[i];
  }
  writerEnd_ += entryBytes;
  return true;
}

bool PackStore::AppendFramed(const ChunkHash* hashes, const uint32_t* lengths, size_t count,
                             const uint8_t* data, ChunkLocation* locations, IoError* error) {
  // The chunks that may compress go into the frame, in their order; the
  // others go first, each an entry of its own.
  std::vector<size_t> members;
  std::vector<size_t> starts(count);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    starts[i] = at;
    at += lengths[i];
  }
  for (size_t i = 0; i < count; ++i) {
    if (encoder_.frameBytes() != 0 && encoder_.Compressible(data + starts[i], lengths[i]))
      members.push_back(i);
    else if (!Append(hashes[i], data + starts[i], lengths[i], &locations[i], error))
      return false;
  }
  if (members.size() >= 2) {
    frameScratch_.clear();
    std::vector<ChunkHash> memberHashes;
    std::vector<uint32_t> memberLengths;
    for (size_t i : members) {
      frameScratch_.insert(frameScratch_.end(), data + starts[i], data + starts[i] + lengths[i]);
      memberHashes.push_back(hashes[i]);
      memberLengths.push_back(lengths[i]);
    }
    std::vector<uint8_t> frame(ChunkEncoder::Bound(frameScratch_.size()));
    size_t frameBytes =
        encoder_.EncodeFrame(frameScratch_.data(), frameScratch_.size(), frame.data(), &error->text);
    if (frameBytes == 0) {
      error->number = 0;
      return false;
    }
    if (frameBytes < frameScratch_.size()) {
      std::vector<ChunkLocation> placed(members.size());
      if (!AppendEncodedFrame(memberHashes.data(), memberLengths.data(), members.size(),
                              frame.data(), static_cast<uint32_t>(frameBytes), placed.data(),
                              error))
        return false;
      for (size_t m = 0; m < members.size(); ++m) locations[members[m]] = placed[m];
      return true;
    }
  }
  for (size_t i : members) {
    if (!Append(hashes[i], data + starts[i], lengths[i], &locations[i], error)) return false;
  }
  return true;
}

bool PackStore::Reserve(size_t storedBytes, IoError* error) {
  // A pack written whole ends before the entry that would take it past
  // its limit (one larger than the limit gets a pack of its own).
  const bool full = wholePackLimit_ != 0
                        ? writerEnd_ > kPackHeaderBytes &&
                              writerEnd_ + kPackEntryHeaderBytes + storedBytes > wholePackLimit_
                        : writerEnd_ >= kPackLimitBytes;
  if (writerPack_ == 0 || full) {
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
}

bool PackStore::FlushBuffer(IoError* error) {
  if (buffer_.empty()) return true;
  uint64_t start = writerEnd_ - buffer_.size();
  if (writerAlignment_ == 0) {
    // An earlier piece that failed keeps these entries here; the
    // write-behind tries that piece again over whatever part reached the
    // pack, and a later flush hands these over.
    return writeBehind_.Queue(writer_.get(), false, start, &buffer_, buffer_.size(), error);
  }
  // Whole alignment units only; the rest stays at the front of the buffer.
  size_t whole = buffer_.size() / writerAlignment_ * writerAlignment_;
  if (whole == 0) return true;
  return writeBehind_.Queue(writer_.get(), true, start, &buffer_, whole, error);
}

bool PackStore::SettleWrites(IoError* error) {
  if (!FlushBuffer(error) || !writeBehind_.Wait(error)) return false;
  // What is left of an uncached writer's buffer goes through the cache;
  // it stays in the buffer, since the next uncached write covers its unit.
  if (writerAlignment_ != 0 && !buffer_.empty()) {
    grainmere_backends::BackendError failed;
    if (!writer_->WriteAt(writerEnd_ - buffer_.size(), buffer_.data(), buffer_.size(), &failed))
      return Failed(error, failed);
  }
  return true;
}

bool PackStore::Sync(IoError* error) {
  if (syncFailed_) {
    *error = syncFailure_;
    return false;
  }
  if (wholePackLimit_ != 0 ? !EndPack(error) : writerPack_ != 0 && !SettleWrites(error))
    return false;
  grainmere_backends::BackendError failed;
  if (!backend_->WaitAcknowledged(&failed)) {
    syncFailed_ = true;
    syncFailure_ = IoErrorOf(failed);
    *error = syncFailure_;
    return false;
  }
  return true;
}

bool PackStore::EndPack(IoError* error) {
  if (writerPack_ == 0) return true;
  if (!SettleWrites(error)) return false;
  // Forced to storage by the backend at the next Sync.
  writer_.reset();
  writerAlignment_ = 0;
  buffer_.clear();
  writerPack_ = 0;
  writerEnd_ = 0;
  return true;
}

bool PackStore::ReadPack(uint32_t pack, uint64_t offset, void* buffer, size_t n, size_t* got,
                         IoError* error) {
  *got = 0;
  if (pack == writerPack_ && writerPack_ != 0 && !SettleWrites(error)) return false;
  grainmere_backends::BackendError failed;
  auto found = readers_.find(pack);
  if (found == readers_.end()) {
    std::unique_ptr<grainmere_backends::ObjectReader> reader;
    if (!backend_->NewObjectReader(PackKey(pack), &reader, &failed)) return Failed(error, failed);
    found = readers_.emplace(pack, std::move(reader)).first;
  }
  if (!found->second->ReadAt(offset, buffer, n, got, &failed)) return Failed(error, failed);
  return true;
}

ChunkReadStatus PackStore::Read(const ChunkLocation& location, const ChunkHash& hash,
                                std::vector<uint8_t>* data, std::string* error) {
  const size_t total = kPackEntryHeaderBytes + static_cast<size_t>(location.storedBytes);
  const uint64_t key = FrameKey(location);
  data->resize(location.rawBytes);
  // A chunk of a frame decoded lately is taken from it without reading.
  if (decoder_.HoldsFrame(readToken_, key) &&
      decoder_.DecodeFrameMember(nullptr, total, hash, location.rawBytes, readToken_, key,
                                 data->data()))
    return ChunkReadStatus::kOk;
  IoError ioError;
  scratch_.resize(total);
  size_t got = 0;
  uint64_t buffered = writerEnd_ - buffer_.size();
  if (location.pack == writerPack_ && location.offset >= buffered) {
    // Still in the write buffer.
    size_t at = static_cast<size_t>(location.offset - buffered);
    got = std::min(total, buffer_.size() - std::min(at, buffer_.size()));
    if (got > 0) std::memcpy(scratch_.data(), buffer_.data() + at, got);
  } else if (!ReadPack(location.pack, location.offset, scratch_.data(), total, &got, &ioError)) {
    *error = ioError.text;
    return ChunkReadStatus::kIoError;
  }
  const uint8_t* entry = scratch_.data();
  if (got != total) {
    *error = "pack " + PackKey(location.pack) + " does not hold chunk " + hash.Hex() +
             " at offset " + std::to_string(location.offset);
    return ChunkReadStatus::kCorrupt;
  }
  if (IsFrameEntry(entry)) {
    if (!decoder_.DecodeFrameMember(entry, total, hash, location.rawBytes, readToken_, key,
                                    data->data())) {
      *error = "damaged frame in pack " + std::to_string(location.pack) + " (chunk " +
               hash.Hex().substr(0, 16) + " at offset " + std::to_string(location.offset) +
               " of " + PackKey(location.pack) + ")";
      return ChunkReadStatus::kCorrupt;
    }
    return ChunkReadStatus::kOk;
  }
  if (grainmere::ReadUint32LE(entry) != kEntryMagic ||
      grainmere::ReadUint32LE(entry + 4) != location.rawBytes ||
      grainmere::ReadUint32LE(entry + 8) != location.storedBytes ||
      std::memcmp(entry + 12, hash.bytes.data(), hash.bytes.size()) != 0) {
    *error = "pack " + PackKey(location.pack) + " does not hold chunk " + hash.Hex() +
             " at offset " + std::to_string(location.offset);
    return ChunkReadStatus::kCorrupt;
  }
  if (!decoder_.Decode(entry + kPackEntryHeaderBytes, location.storedBytes, location.rawBytes,
                       hash, data->data())) {
    *error = "damaged chunk in pack " + std::to_string(location.pack) + " (chunk " +
             hash.Hex().substr(0, 16) + " in " + PackKey(location.pack) + ")";
    return ChunkReadStatus::kCorrupt;
  }
  return ChunkReadStatus::kOk;
}

bool PackStore::DecodeEntry(const uint8_t* entry, const ChunkLocation& location,
                            const ChunkHash& hash, ChunkDecoder* decoder, uint8_t* out,
                            uint64_t token) {
  if (IsFrameEntry(entry))
    return decoder->DecodeFrameMember(entry, kPackEntryHeaderBytes + size_t{location.storedBytes},
                                      hash, location.rawBytes, token, FrameKey(location), out);
  if (grainmere::ReadUint32LE(entry) != kEntryMagic ||
      grainmere::ReadUint32LE(entry + 4) != location.rawBytes ||
      grainmere::ReadUint32LE(entry + 8) != location.storedBytes ||
      std::memcmp(entry + 12, hash.bytes.data(), hash.bytes.size()) != 0)
    return false;
  return decoder->Decode(entry + kPackEntryHeaderBytes, location.storedBytes, location.rawBytes,
                         hash, out);
}

bool PackStore::HeaderSound(const uint8_t* header, size_t n) {
  return n >= kPackHeaderBytes && std::memcmp(header, kPackMagic, sizeof kPackMagic) == 0;
}

ChunkReadStatus PackStore::CheckPackHeader(uint32_t pack, std::string* error) {
  if (headerChecked_.count(pack) != 0) return ChunkReadStatus::kOk;
  uint8_t header[kPackHeaderBytes] = {};
  size_t got = 0;
  IoError ioError;
  if (!ReadPack(pack, 0, header, sizeof header, &got, &ioError)) {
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
  uint64_t end = location.offset + kPackEntryHeaderBytes + location.storedBytes;
  // The size last seen serves while the entry lies inside it; a pack that
  // another process appends to may have grown since.
  auto known = sizes_.find(location.pack);
  if (known == sizes_.end() || end > known->second) {
    uint64_t size = 0;
    grainmere_backends::BackendError failed;
    if (location.pack == writerPack_ && writerPack_ != 0 && !SettleWrites(&ioError)) {
      *error = ioError.text;
      return ChunkReadStatus::kIoError;
    }
    if (!backend_->Stat(PackKey(location.pack), &size, &failed)) {
      if (failed.kind == grainmere_backends::BackendErrorKind::kNotFound) {
        *error = "pack " + PackFileName(location.pack) + " is missing";
        return ChunkReadStatus::kCorrupt;
      }
      *error = failed.text;
      return ChunkReadStatus::kIoError;
    }
    known = sizes_.insert_or_assign(location.pack, size).first;
  }
  ChunkReadStatus status = CheckPackHeader(location.pack, error);
  if (status != ChunkReadStatus::kOk) return status;
  const uint64_t size = known->second;
  if (location.offset < kPackHeaderBytes || end > size) {
    *error = "pack " + PackFileName(location.pack) + " ends at " + std::to_string(size) +
             " bytes, before the entry at offset " + std::to_string(location.offset) +
             " that the index names";
    return ChunkReadStatus::kCorrupt;
  }
  uint8_t header[kPackEntryHeaderBytes];
  size_t got = 0;
  if (!ReadPack(location.pack, location.offset, header, sizeof header, &got, &ioError)) {
    *error = ioError.text;
    return ChunkReadStatus::kIoError;
  }
  if (got == sizeof header && IsFrameEntry(header)) return CheckFrameEntry(location, hash, error);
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

ChunkReadStatus PackStore::CheckFrameEntry(const ChunkLocation& location, const ChunkHash& hash,
                                           std::string* error) {
  // The frame's fixed part, its member list included, is read and the
  // chunk looked for in it; the frame itself only by check --read-data.
  // The chunks of one frame come one after the other: the list read last
  // serves them all.
  const size_t entryBytes = kPackEntryHeaderBytes + size_t{location.storedBytes};
  FrameMemberPlace place;
  if (checkedFrameToken_ != 0 && checkedFrameKey_ == FrameKey(location) &&
      checkedFrameBytes_ == entryBytes &&
      FindFrameMember(checkedFrame_.data(), entryBytes, hash, location.rawBytes, &place))
    return ChunkReadStatus::kOk;
  uint8_t counts[kFrameFixedBytes];
  size_t got = 0;
  IoError ioError;
  uint32_t members = 0;
  uint32_t frameBytes = 0;
  uint32_t decodedBytes = 0;
  if (!ReadPack(location.pack, location.offset, counts, sizeof counts, &got, &ioError)) {
    *error = ioError.text;
    return ChunkReadStatus::kIoError;
  }
  bool sound = got == sizeof counts &&
               ReadFrameCounts(counts, got, &members, &frameBytes, &decodedBytes) &&
               FrameHeaderBytes(members) < entryBytes;
  checkedFrameToken_ = 0;
  if (sound) {
    checkedFrame_.resize(FrameHeaderBytes(members));
    if (!ReadPack(location.pack, location.offset, checkedFrame_.data(), checkedFrame_.size(),
                  &got, &ioError)) {
      *error = ioError.text;
      return ChunkReadStatus::kIoError;
    }
    sound = got == checkedFrame_.size();
    if (sound) {
      checkedFrameToken_ = 1;
      checkedFrameKey_ = FrameKey(location);
      checkedFrameBytes_ = entryBytes;
      sound = FindFrameMember(checkedFrame_.data(), entryBytes, hash, location.rawBytes, &place);
    }
  }
  if (!sound) {
    *error = "pack " + PackFileName(location.pack) + " does not hold chunk " +
             hash.Hex().substr(0, 16) + " in the frame at offset " +
             std::to_string(location.offset);
    return ChunkReadStatus::kCorrupt;
  }
  return ChunkReadStatus::kOk;
}

bool PackStore::ListPacks(std::map<uint32_t, uint64_t>* sizes, IoError* error) const {
  sizes->clear();
  std::vector<grainmere_backends::ObjectEntry> entries;
  bool more = false;
  grainmere_backends::BackendError failed;
  if (!backend_->List(kPackPrefix, std::string(), 0, &entries, &more, &failed))
    return Failed(error, failed);
  const size_t prefix = std::strlen(kPackPrefix);
  for (const auto& entry : entries) {
    uint32_t number = PackNumber(entry.key.substr(prefix));
    if (number != 0) (*sizes)[number] = entry.size;
  }
  return true;
}

bool PackStore::RemovePack(uint32_t pack, IoError* error) {
  if (pack == writerPack_ && !EndPack(error)) return false;
  readers_.erase(pack);
  headerChecked_.erase(pack);
  // A later pack may take this number again.
  decoder_.ForgetFrames();
  checkedFrameToken_ = 0;
  sizes_.erase(pack);
  grainmere_backends::BackendError failed;
  if (!backend_->Delete(PackKey(pack), &failed)) return Failed(error, failed);
  return true;
}

bool PackStore::TotalBytes(uint64_t* bytes, IoError* error) const {
  *bytes = 0;
  std::map<uint32_t, uint64_t> sizes;
  if (!ListPacks(&sizes, error)) return false;
  for (const auto& entry : sizes) *bytes += entry.second;
  return true;
}

}  // namespace grainmere_host
