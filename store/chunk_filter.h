// A filter in memory of chunk names: a name never added is reported absent
// (so a new chunk costs no index read), while a name reported present may
// also be one never added (about one in 300 when full as planned, fewer
// below that), so a hit is always confirmed elsewhere. Kept in a file of its own beside the
// index, stamped with the index row it covers up to.
#ifndef GRAINMERE_STORE_CHUNK_FILTER_H_
#define GRAINMERE_STORE_CHUNK_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunking/chunk_hash.h"

namespace grainmere_host {

// Filter bits a chunk name takes at the filter's planned size (1.5 bytes).
constexpr uint64_t kFilterBitsPerName = 12;
// The fewest names a filter is planned for (96 KiB of bits): small enough
// that a small store's filter does not outweigh its index, which a filter
// planned for a million names did (1.5 MiB beside a 0.7 MB index).
constexpr uint64_t kFilterLeastNames = 1 << 16;

// The index row a filter file covers: every chunk row with an id up to
// rowId was added to it, and the row rowId had a name whose first eight
// bytes, as a number (see FilterKeyOf), are `key`. rowId 0: no row.
struct FilterStamp {
  int64_t rowId = 0;
  uint64_t key = 0;
};

// The first eight bytes of `hash` as a little-endian number.
uint64_t FilterKeyOf(const ChunkHash& hash);

// Not thread-safe. Memory: kFilterBitsPerName bits a name planned, and
// as much again each time the names added pass what was planned.
class ChunkFilter final {
 public:
  // A filter planned for `names` names (at least kFilterLeastNames).
  // Throws std::bad_alloc.
  explicit ChunkFilter(uint64_t names);
  ChunkFilter(const ChunkFilter&) = delete;
  ChunkFilter& operator=(const ChunkFilter&) = delete;

  // Adds `hash`; MayHold(hash) is true from now on. Past the names planned
  // a layer as large as all before it is added, so that the rate of false
  // hits stays bounded (a sum over the layers: a filter of many is best
  // made again, planned for all its names). Throws std::bad_alloc when that layer cannot be had.
  void Add(const ChunkHash& hash);
  // False when `hash` was certainly never added; true when it may have been.
  bool MayHold(const ChunkHash& hash) const;
  // Names added (each Add counts, a repeated name too).
  uint64_t added() const { return added_; }
  // Bytes of filter bits held.
  size_t bytes() const;
  // True once the names added passed what the filter was planned for.
  bool grown() const { return layers_.size() > 1; }

  // Writes the filter and `stamp` to `path` through a file of its own
  // beside it, then renamed over `path`, so that a reader finds the old
  // file or the new one whole (a torn file fails its checksum). True, or
  // false with *error (and `path` as it was).
  bool Save(const std::string& path, const FilterStamp& stamp, std::string* error) const;
  // The filter in `path` and its stamp into *stamp; null with *why when
  // the file is missing, short, of another format or fails its checksum.
  // Throws std::bad_alloc.
  static std::unique_ptr<ChunkFilter> Load(const std::string& path, FilterStamp* stamp,
                                           std::string* why);

 private:
  struct Layer {
    uint64_t blocks = 0;          // of 512 bits each
    uint64_t planned = 0;         // names this layer takes
    uint64_t added = 0;           // names added to it
    std::vector<uint64_t> words;  // 8 words (one 512-bit block) per block
  };
  ChunkFilter() = default;
  static Layer MakeLayer(uint64_t names);
  static void Set(Layer* layer, const ChunkHash& hash);
  static bool Test(const Layer& layer, const ChunkHash& hash);

  std::vector<Layer> layers_;  // the last takes the names added now
  uint64_t added_ = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_CHUNK_FILTER_H_
