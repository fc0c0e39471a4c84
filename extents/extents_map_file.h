// The reader of one extents-map file: a flat array of 24-byte little-endian
// records (start, length, tag), sorted in place at load and looked up for
// rising logical disk offsets with a cursor that only moves forward.
#ifndef GRAINMERE_EXTENTS_EXTENTS_MAP_FILE_H_
#define GRAINMERE_EXTENTS_EXTENTS_MAP_FILE_H_

#include <cstdint>

#include "protocol/protocol_manager.h"

namespace grainmere {

// All 64 bits set: no extent, no further extent change.
constexpr uint64_t kNoValue = ~static_cast<uint64_t>(0);

// Owns the open file, its mapping and the view. Used by one handle's write
// path at a time; not thread-safe.
class ExtentsMapFile {
 public:
  // Copies `path`; opens nothing (the first lookup loads the file).
  explicit ExtentsMapFile(const WideString& path);
  // Unmaps the view, closes the mapping, closes the file, in that order.
  ~ExtentsMapFile();
  ExtentsMapFile(const ExtentsMapFile&) = delete;
  ExtentsMapFile& operator=(const ExtentsMapFile&) = delete;

  // For the logical disk byte offset: 0 with *tag untouched when the file
  // cannot be loaded; inside an extent its tag and the bytes to its end;
  // in a gap all ones and the bytes to the next extent; past the last
  // extent all ones and all ones.
  uint64_t LookupExtent(uint64_t offset, uint64_t& tag);

  // Implementation filled in by the extents subsystem.
};

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_EXTENTS_MAP_FILE_H_
