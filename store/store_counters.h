// What a store has done since it was opened.
#ifndef GRAINMERE_STORE_STORE_COUNTERS_H_
#define GRAINMERE_STORE_STORE_COUNTERS_H_

#include <cstdint>

namespace grainmere_host {

// Work counters since the store was opened.
struct StoreCounters {
  uint64_t bytesWritten = 0;    // bytes accepted by Write
  uint64_t segmentEnds = 0;     // Control code 15 calls that succeeded
  uint64_t chunksNew = 0;       // chunks appended to a pack
  uint64_t chunksExisting = 0;  // chunks found stored already
  uint64_t newStoredBytes = 0;  // compressed bytes appended
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_COUNTERS_H_
