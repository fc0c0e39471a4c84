// Where a store's bytes go and what each way of storing its chunks in
// fewer bytes would save: reads every chunk of the store named on the
// command line (through the index and the packs, then put in the order
// of their places in the packs, the order a backup stored them in, so that
// frames hold neighbouring entries of one pack) and prints the bytes of the pack entries' fixed parts, the
// index, and the chunks' data encoded per chunk at each zstd level, per
// chunk with a zstd dictionary trained on the chunks, and in frames that
// hold runs of consecutive chunks that compress, and what the entropy
// test that keeps chunks as they are without trying zstd costs at each
// threshold (per chunk, zstd:3). Seconds are one thread's
// encoding time. Nothing is written. scripts/compression-levers runs it on
// the demonstration's guest.
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/compression_setting.h"
#include "store/pack_store.h"
#include "store/store.h"
#include "store/store_index.h"
#include "platform/host/host_file.h"

namespace {

using grainmere_host::ChunkEncoder;
using grainmere_host::Compression;

constexpr int kLevels[] = {1, 3, 6, 9, 12, 15, 19};
constexpr size_t kDictionaryBytes[] = {16 << 10, 64 << 10};
constexpr size_t kFrameBytes[] = {64 << 10, 256 << 10, 1 << 20, 4 << 20};
constexpr int kFrameLevels[] = {3, 9, 19};
// Thresholds of the entropy test, bits a byte; past 8 nothing is skipped.
constexpr double kEntropyThresholds[] = {7.0, 7.5, grainmere_host::kIncompressibleBits, 7.85, 7.9,
                                         8.1};

struct Figure {
  uint64_t bytes = 0;  // data bytes, a dictionary included
  uint64_t entries = 0;
  double seconds = 0;
};

double SecondsOf(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint64_t FileBytes(const std::string& path) {
  uint64_t size = 0;
  grainmere_host::IoError ignored;
  return grainmere_host::FileSizeAt(path, &size, &ignored) ? size : 0;
}

void Print(const char* what, const Figure& figure, uint64_t fixedBytes) {
  std::printf(
      "%-56s %12llu %12llu %8.3f s\n", what, static_cast<unsigned long long>(figure.bytes),
      static_cast<unsigned long long>(
          figure.bytes + figure.entries * grainmere_host::kPackEntryHeaderBytes + fixedBytes),
      figure.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STORE\n", argv[0]);
    return 2;
  }
  const std::string store = argv[1];
  // Measured before the index is opened, which may add its -shm file.
  const std::string indexPath = store + "/" + grainmere_host::kIndexFileName;
  uint64_t indexBytes =
      FileBytes(indexPath) + FileBytes(indexPath + "-wal") + FileBytes(indexPath + "-shm");
  grainmere_host::StoreOptions options;
  options.access = grainmere_host::StoreAccess::kReadOnly;
  std::string error;
  std::unique_ptr<grainmere_host::Store> opened =
      grainmere_host::Store::Open(store, options, &error);
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<std::pair<std::pair<uint32_t, uint64_t>, size_t>> places;  // (pack, offset), chunk
  std::set<std::pair<uint32_t, uint64_t>> entryPlaces;
  uint64_t storedBytes = 0;
  uint64_t packBytes = 0;
  bool read = opened != nullptr &&
              opened->ReadChunks(
                  [&](const grainmere_host::ChunkRow& row, const std::vector<uint8_t>& data) {
                    // The chunks of a frame entry all name the whole entry.
                    if (entryPlaces.insert({row.location.pack, row.location.offset}).second)
                      storedBytes += row.location.storedBytes;
                    places.push_back({{row.location.pack, row.location.offset}, chunks.size()});
                    chunks.push_back(data);
                    return true;
                  },
                  &packBytes, &error);
  if (!read) {
    std::fprintf(stderr, "cannot read %s: %s\n", store.c_str(), error.c_str());
    return 1;
  }
  const Compression compression = opened->compression();
  opened.reset();
  // The index lists chunks in the order of their names.
  std::sort(places.begin(), places.end());
  {
    std::vector<std::vector<uint8_t>> inPackOrder;
    inPackOrder.reserve(chunks.size());
    for (const auto& place : places) inPackOrder.push_back(std::move(chunks[place.second]));
    chunks.swap(inPackOrder);
  }
  uint64_t rawBytes = 0;
  for (const auto& chunk : chunks) rawBytes += chunk.size();
  uint64_t headerBytes = entryPlaces.size() * grainmere_host::kPackEntryHeaderBytes;
  std::printf("store %s (%s): %zu chunks in %zu entries, %llu bytes\n", store.c_str(),
              grainmere_host::CompressionName(compression).c_str(), chunks.size(),
              entryPlaces.size(), static_cast<unsigned long long>(rawBytes));
  std::printf("  packs %llu = chunk data %llu + entries' fixed parts %llu + pack headers\n",
              static_cast<unsigned long long>(packBytes),
              static_cast<unsigned long long>(storedBytes),
              static_cast<unsigned long long>(headerBytes));
  std::printf("  index with its -wal and -shm %llu, log %llu\n",
              static_cast<unsigned long long>(indexBytes),
              static_cast<unsigned long long>(FileBytes(store + "/store.log")));
  // Everything but the chunk data and the entries' fixed parts, as the
  // store holds them now: what each line below adds its bytes to.
  uint64_t fixedBytes = packBytes - storedBytes - headerBytes + indexBytes;
  std::printf("%-56s %12s %12s %10s\n", "chunk data encoded", "data", "with the rest", "encoding");

  ChunkEncoder encoder;
  std::vector<uint8_t> out(ChunkEncoder::Bound(8 << 20));
  for (int level : kLevels) {
    Figure figure;
    figure.entries = chunks.size();
    encoder.SetCompression(Compression{level});
    figure.seconds = SecondsOf([&] {
      for (size_t i = 0; i < chunks.size(); ++i)
        figure.bytes += encoder.Encode(chunks[i].data(), chunks[i].size(), out.data(), &error);
    });
    Print(("per chunk, zstd:" + std::to_string(level)).c_str(), figure, fixedBytes);
  }

  // Every chunk tried with zstd:3, whatever its sample says: which ones
  // compress (the levers below take those), and what the entropy test
  // keeps as it is at each threshold.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::vector<bool> compresses(chunks.size());
  std::vector<size_t> tried(chunks.size());
  std::vector<double> bits(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    size_t n = ZSTD_compressCCtx(context, out.data(), out.size(), chunks[i].data(),
                                 chunks[i].size(), 3);
    tried[i] = ZSTD_isError(n) || n >= chunks[i].size() ? chunks[i].size() : n;
    compresses[i] = tried[i] < chunks[i].size();
    bits[i] = grainmere_host::SampledBitsPerByte(chunks[i].data(), chunks[i].size());
  }
  for (double threshold : kEntropyThresholds) {
    Figure figure;
    figure.entries = chunks.size();
    uint64_t skipped = 0;
    uint64_t lost = 0;  // what the skipped chunks that compress would have saved
    for (size_t i = 0; i < chunks.size(); ++i) {
      bool skip = bits[i] > threshold;
      figure.bytes += skip ? chunks[i].size() : tried[i];
      skipped += skip;
      if (skip) lost += chunks[i].size() - tried[i];
    }
    char what[96];
    std::snprintf(what, sizeof what, "zstd:3, entropy test at %.2f (%llu kept, %llu lost)",
                  threshold, static_cast<unsigned long long>(skipped),
                  static_cast<unsigned long long>(lost));
    Print(what, figure, fixedBytes);
  }

  // A dictionary trained on the chunks that compress, kept once.
  std::vector<uint8_t> samples;
  std::vector<size_t> sampleSizes;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!compresses[i]) continue;
    samples.insert(samples.end(), chunks[i].begin(), chunks[i].end());
    sampleSizes.push_back(chunks[i].size());
  }
  for (size_t dictionaryBytes : kDictionaryBytes) {
    std::vector<uint8_t> dictionary(dictionaryBytes);
    size_t trained =
        ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), samples.data(),
                              sampleSizes.data(), static_cast<unsigned>(sampleSizes.size()));
    if (ZDICT_isError(trained)) continue;
    ZSTD_CDict* prepared = ZSTD_createCDict(dictionary.data(), trained, 3);
    Figure figure;
    figure.entries = chunks.size();
    figure.bytes = trained;
    figure.seconds = SecondsOf([&] {
      for (size_t i = 0; i < chunks.size(); ++i) {
        size_t n = compresses[i]
                       ? ZSTD_compress_usingCDict(context, out.data(), out.size(), chunks[i].data(),
                                                  chunks[i].size(), prepared)
                       : chunks[i].size();
        figure.bytes += ZSTD_isError(n) || n > chunks[i].size() ? chunks[i].size() : n;
      }
    });
    ZSTD_freeCDict(prepared);
    Print(("per chunk, zstd:3, dictionary of " + std::to_string(trained >> 10) + " KiB").c_str(),
          figure, fixedBytes);
  }

  // Runs of consecutive chunks that compress, in frames of up to
  // frameBytes, one entry each; the others kept as they are.
  for (size_t frameBytes : kFrameBytes) {
    for (int level : kFrameLevels) {
      Figure figure;
      std::vector<uint8_t> frame;
      auto flush = [&] {
        if (frame.empty()) return;
        size_t n =
            ZSTD_compressCCtx(context, out.data(), out.size(), frame.data(), frame.size(), level);
        figure.bytes += ZSTD_isError(n) || n > frame.size() ? frame.size() : n;
        ++figure.entries;
        frame.clear();
      };
      figure.seconds = SecondsOf([&] {
        for (size_t i = 0; i < chunks.size(); ++i) {
          if (!compresses[i]) {
            flush();
            figure.bytes += chunks[i].size();
            ++figure.entries;
            continue;
          }
          frame.insert(frame.end(), chunks[i].begin(), chunks[i].end());
          if (frame.size() >= frameBytes) flush();
        }
        flush();
      });
      Print(
          ("frames of " + std::to_string(frameBytes >> 10) + " KiB, zstd:" + std::to_string(level))
              .c_str(),
          figure, fixedBytes);
    }
  }
  ZSTD_freeCCtx(context);
  return 0;
}
