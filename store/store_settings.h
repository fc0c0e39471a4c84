// Settings that new stores take when none is given.
#ifndef GRAINMERE_STORE_STORE_SETTINGS_H_
#define GRAINMERE_STORE_STORE_SETTINGS_H_

#include <cstdint>

namespace grainmere_host {

// The filter's minimum segment size that new stores record (see
// Store::MinSegment): measured on guests whose files move, 4096 lets
// a large file that follows small changed ones start a segment of its own.
constexpr uint32_t kDefaultMinSegment = 4096;

// The zstd level new stores compress chunks with (see Compression). Past
// 3 the time grows faster than the bytes fall: on the demonstration's ext4
// guest, level 9 stores 0.5% less than 3 and takes three times as long on
// one core, level 19 0.9% less at twelve times as long.
constexpr int kDefaultZstdLevel = 3;

// The index's page cache of a store's connection (see
// StoreOptions::indexCacheBytes).
constexpr uint64_t kDefaultIndexCacheBytes = 16ull << 20;

// A backup's checkpoints (see StoreOptions): after this many bytes
// written, or this many seconds, whichever comes first. The bytes bound a
// backup's memory: until its checkpoint, each new chunk costs about 200
// bytes (its recipe entry, its waiting entry, its row written ahead), some
// 6 MiB per 256 MiB of unique data; a checkpoint costs one forcing of the
// packs and one index transaction of the rows the commit would write
// anyway.
constexpr uint64_t kCheckpointBytes = 256ull << 20;
constexpr unsigned kCheckpointSeconds = 300;

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_STORE_SETTINGS_H_
