// The chunk-name filter: blocked Bloom layers (each name sets 8 bits in one
// 512-bit block, so a test touches one cache line) and their file.
//
// File (integers little-endian): "GMNAMES1"; the stamp's row id and key
// (8 bytes each); the names added (8); the layer count (4) and 4 zero
// bytes; each layer's blocks, planned names and added names (8 each); every
// layer's words in order (8 bytes each); then the XXH3-128 of all before.
#include "store/chunk_filter.h"

#include <algorithm>
#include <cstring>

#include "chunking/content_hash.h"
#include "platform/host/host_file.h"
#include "protocol/little_endian.h"

namespace grainmere_host {
namespace {

using grainmere::ReadUint32LE;
using grainmere::ReadUint64LE;
using grainmere::WriteUint32LE;
using grainmere::WriteUint64LE;

constexpr char kMagic[8] = {'G', 'M', 'N', 'A', 'M', 'E', 'S', '1'};
constexpr size_t kWordsPerBlock = 8;
constexpr size_t kHeaderBytes = 8 + 8 + 8 + 8 + 8;
constexpr size_t kLayerHeaderBytes = 24;
constexpr size_t kChecksumBytes = 16;
// A file names at most this many layers (each at least doubles the names).
constexpr uint32_t kMostLayers = 48;
// Words converted to bytes at a time when saving.
constexpr size_t kWordsPerWrite = 1 << 16;

uint64_t Word(const ChunkHash& hash, size_t at) { return ReadUint64LE(hash.bytes.data() + at); }

// A file being written, with the checksum of what went into it.
class ChecksummedWriter {
 public:
  explicit ChecksummedWriter(HostFile* file) : file_(file), sum_(ContentHashKind::kXxh3) {}
  bool Write(const void* data, size_t n, IoError* error) {
    sum_.Update(data, n);
    if (!file_->WriteAt(at_, data, n, error)) return false;
    at_ += n;
    return true;
  }
  bool Finish(IoError* error) {
    ContentHash sum = sum_.Finish();
    if (!file_->WriteAt(at_, sum.bytes.data(), kChecksumBytes, error)) return false;
    at_ += kChecksumBytes;
    return true;
  }

 private:
  HostFile* file_;
  ContentStream sum_;
  uint64_t at_ = 0;
};

}  // namespace

uint64_t FilterKeyOf(const ChunkHash& hash) { return Word(hash, 0); }

ChunkFilter::ChunkFilter(uint64_t names) { layers_.push_back(MakeLayer(names)); }

ChunkFilter::Layer ChunkFilter::MakeLayer(uint64_t names) {
  names = std::max(names, kFilterLeastNames);
  // Blocks of 512 bits at kFilterBitsPerName bits a name.
  const uint64_t blocks = (names * kFilterBitsPerName + 511) / 512;
  Layer layer;
  layer.blocks = blocks;
  layer.planned = blocks * 512 / kFilterBitsPerName;
  layer.words.assign(static_cast<size_t>(blocks * kWordsPerBlock), 0);
  return layer;
}

// The block comes from the name's first 8 bytes (their top half scaled to
// the blocks), its 8 bits from the next 16: a chunk's name is a SHA-256,
// already uniform.
static uint64_t BlockOf(const ChunkHash& hash, uint64_t blocks) {
  return ((Word(hash, 0) >> 32) * blocks) >> 32;
}

void ChunkFilter::Set(Layer* layer, const ChunkHash& hash) {
  uint64_t* block = layer->words.data() + BlockOf(hash, layer->blocks) * kWordsPerBlock;
  uint64_t bits = Word(hash, 8);
  uint64_t more = Word(hash, 16);
  for (int i = 0; i < 8; ++i) {
    uint32_t bit = static_cast<uint32_t>((i < 7 ? bits >> (9 * i) : more) & 511);
    block[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

bool ChunkFilter::Test(const Layer& layer, const ChunkHash& hash) {
  const uint64_t* block = layer.words.data() + BlockOf(hash, layer.blocks) * kWordsPerBlock;
  uint64_t bits = Word(hash, 8);
  uint64_t more = Word(hash, 16);
  for (int i = 0; i < 8; ++i) {
    uint32_t bit = static_cast<uint32_t>((i < 7 ? bits >> (9 * i) : more) & 511);
    if ((block[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) return false;
  }
  return true;
}

void ChunkFilter::Add(const ChunkHash& hash) {
  if (layers_.back().added >= layers_.back().planned) {
    uint64_t planned = 0;
    for (const Layer& layer : layers_) planned += layer.planned;
    layers_.push_back(MakeLayer(planned));
  }
  Set(&layers_.back(), hash);
  ++layers_.back().added;
  ++added_;
}

bool ChunkFilter::MayHold(const ChunkHash& hash) const {
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
    if (Test(*layer, hash)) return true;
  }
  return false;
}

size_t ChunkFilter::bytes() const {
  size_t total = 0;
  for (const Layer& layer : layers_) total += layer.words.size() * sizeof(uint64_t);
  return total;
}

bool ChunkFilter::Save(const std::string& path, const FilterStamp& stamp,
                       std::string* error) const {
  // Every process names its own file, so that two saving at once do not
  // write into one.
  const std::string building = path + "." + std::to_string(ProcessId()) + ".new";
  IoError ioError;
  RemoveFile(building, &ioError);
  HostFile file;
  bool written = HostFile::Open(building, HostFile::Mode::kCreateExclusive, &file, &ioError);
  if (written) {
    ChecksummedWriter out(&file);
    unsigned char header[kHeaderBytes] = {};
    std::memcpy(header, kMagic, sizeof kMagic);
    WriteUint64LE(header + 8, static_cast<uint64_t>(stamp.rowId));
    WriteUint64LE(header + 16, stamp.key);
    WriteUint64LE(header + 24, added_);
    WriteUint32LE(header + 32, static_cast<uint32_t>(layers_.size()));
    written = out.Write(header, sizeof header, &ioError);
    for (size_t i = 0; written && i < layers_.size(); ++i) {
      unsigned char layerHeader[kLayerHeaderBytes];
      WriteUint64LE(layerHeader, layers_[i].blocks);
      WriteUint64LE(layerHeader + 8, layers_[i].planned);
      WriteUint64LE(layerHeader + 16, layers_[i].added);
      written = out.Write(layerHeader, sizeof layerHeader, &ioError);
    }
    std::vector<unsigned char> piece(kWordsPerWrite * 8);
    for (size_t i = 0; written && i < layers_.size(); ++i) {
      const std::vector<uint64_t>& words = layers_[i].words;
      for (size_t at = 0; written && at < words.size(); at += kWordsPerWrite) {
        size_t n = std::min(kWordsPerWrite, words.size() - at);
        for (size_t w = 0; w < n; ++w) WriteUint64LE(piece.data() + 8 * w, words[at + w]);
        written = out.Write(piece.data(), 8 * n, &ioError);
      }
    }
    written = written && out.Finish(&ioError);
    file.Close();
  }
  if (written && RenamePath(building, path, &ioError)) return true;
  *error = "cannot write the chunk filter " + path + ": " + ioError.text;
  IoError ignored;
  RemoveFile(building, &ignored);
  return false;
}

std::unique_ptr<ChunkFilter> ChunkFilter::Load(const std::string& path, FilterStamp* stamp,
                                               std::string* why) {
  *stamp = FilterStamp();
  HostFile file;
  IoError ioError;
  uint64_t size = 0;
  if (!HostFile::Open(path, HostFile::Mode::kRead, &file, &ioError) ||
      !file.Size(&size, &ioError)) {
    *why = ioError.text;
    return nullptr;
  }
  if (size < kHeaderBytes + kChecksumBytes) {
    *why = "too short";
    return nullptr;
  }
  // Read whole and checked before any of it is believed.
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  size_t got = 0;
  if (!file.ReadAt(0, bytes.data(), bytes.size(), &got, &ioError) || got != bytes.size()) {
    *why = got != bytes.size() ? "short read" : ioError.text;
    return nullptr;
  }
  const size_t body = bytes.size() - kChecksumBytes;
  ContentHash sum = HashContent(ContentHashKind::kXxh3, bytes.data(), body);
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      std::memcmp(sum.bytes.data(), bytes.data() + body, kChecksumBytes) != 0) {
    *why = "damaged or of another format";
    return nullptr;
  }
  const unsigned char* p = bytes.data();
  uint32_t layers = ReadUint32LE(p + 32);
  size_t at = kHeaderBytes + static_cast<size_t>(layers) * kLayerHeaderBytes;
  if (layers == 0 || layers > kMostLayers || at > body) {
    *why = "malformed";
    return nullptr;
  }
  std::unique_ptr<ChunkFilter> filter(new ChunkFilter());
  filter->added_ = ReadUint64LE(p + 24);
  for (uint32_t i = 0; i < layers; ++i) {
    const unsigned char* h = p + kHeaderBytes + i * kLayerHeaderBytes;
    uint64_t blocks = ReadUint64LE(h);
    Layer layer;
    layer.planned = ReadUint64LE(h + 8);
    layer.added = ReadUint64LE(h + 16);
    if (blocks == 0 || blocks >= (uint64_t{1} << 32) || blocks > (body - at) / 64) {
      *why = "malformed";
      return nullptr;
    }
    layer.blocks = blocks;
    layer.words.resize(static_cast<size_t>(blocks * kWordsPerBlock));
    for (uint64_t& word : layer.words) {
      word = ReadUint64LE(p + at);
      at += 8;
    }
    filter->layers_.push_back(std::move(layer));
  }
  if (at != body) {
    *why = "malformed";
    return nullptr;
  }
  stamp->rowId = static_cast<int64_t>(ReadUint64LE(p + 8));
  stamp->key = ReadUint64LE(p + 16);
  return filter;
}

}  // namespace grainmere_host
