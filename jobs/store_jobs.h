// The small jobs over a whole store: making one, telling one, listing it
// and reading its figures.
//
// Every function reports failure as false with one line of text in *error
// (no trailing newline) and never throws.
#ifndef GRAINMERE_JOBS_STORE_JOBS_H_
#define GRAINMERE_JOBS_STORE_JOBS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "chunking/chunker_kind.h"
#include "jobs/store_address.h"
#include "store/compression_setting.h"
#include "store/store_settings.h"
#include "store/store_stats.h"

namespace grainmere_host {

// Makes a new, empty store at `address` with the given chunker, the
// filter's minimum segment size for the store's jobs and the compression
// of its chunks: in a folder (created if missing; it must be empty or
// absent), or on a storage engine (see CreateStoreAtEngine). False when a
// store or anything else is there already, or it cannot be made.
bool CreateStore(const StoreAddress& address, ChunkerKind chunker, std::string* error,
                 uint32_t minSegment = kDefaultMinSegment,
                 const Compression& compression = Compression());

// True when `dir` holds a store; its chunker goes to *chunker if not null.
bool IsStore(const std::string& dir, ChunkerKind* chunker);

// One file of a listing.
struct ListedFile {
  std::string name;  // UTF-8
  uint64_t size = 0;
  int64_t time = 0;        // its latest snapshot's time, seconds since 1970 UTC
  uint64_t snapshots = 0;  // how many snapshots its name has
};

// The store's listing, as the filter shows it when `useFilter` (one .vmdk
// of the full size per split VMDK), else as the store keeps it.
bool ListStore(const StoreAddress& store, bool useFilter, const std::string& modulePath,
               std::vector<ListedFile>* files, std::string* error);

// Reads the store's statistics.
bool ReadStoreStats(const StoreAddress& store, StoreStats* stats, std::string* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_STORE_JOBS_H_
