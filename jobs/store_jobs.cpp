// The small jobs: making a store, listing it, reading its figures.
#include "jobs/store_jobs.h"

#include <map>
#include <new>
#include <utility>

#include "jobs/job_support.h"
#include "platform/process_heap.h"
#include "platform/utf8.h"
#include "store/snapshot_names.h"
#include "platform/host/host_file.h"

namespace grainmere_host {

// Locates the address first, so an address that cannot be resolved fails before anything is
// created. A folder store is then made from its resolved path alone, while a store of another kind
// is given the whole address.
bool CreateStore(const StoreAddress& address, ChunkerKind chunker, std::string* error,
                 uint32_t minSegment, const Compression& compression) {
  error->clear();
  try {
    grainmere_locator::StoreLocator locator;
    if (!LocateStore(address, &locator, error)) return false;
    if (locator.kind != grainmere_locator::StoreKind::kFolder)
      return CreateStoreAtEngine(address, chunker, error, minSegment, compression);
    return CreateStoreFolder(locator.path, chunker, error, minSegment, compression);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

// False also stands for running out of memory; with no error text, the caller cannot tell that
// from a folder that is no store.
bool IsStore(const std::string& dir, ChunkerKind* chunker) {
  try {
    return IsStoreFolder(dir, chunker);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Joins two sources: the snapshots give a count and latest time per name, and the manager's
// directory listing gives names and sizes.
bool ListStore(const StoreAddress& store, bool useFilter, const std::string& modulePath,
               std::vector<ListedFile>* files, std::string* error) {
  files->clear();
  error->clear();
  try {
    JobStore job;
    if (!job.Open(store, useFilter, modulePath, error)) return false;
    std::vector<SnapshotInfo> snapshots;
    if (!job.store()->ListSnapshots("", &snapshots, error)) return false;
    // Snapshots of a at 100, b at 150 and a at 200 leave a with (2, 200) and b with (1, 150).
    std::map<std::string, std::pair<uint64_t, int64_t>> perName;  // count, latest time
    for (const SnapshotInfo& snapshot : snapshots) {
      // A name met for the first time gets a zeroed pair, so its count starts from 0.
      auto& entry = perName[snapshot.name];
      ++entry.first;
      entry.second = snapshot.time;  // oldest first: the last one is the latest
    }
    FileInfoRecord* records = nullptr;
    uint32_t count = 0;
    uint32_t result = job.manager()->ListDirectory(0, &records, &count);
    for (uint32_t i = 0; records != nullptr && i < count; ++i) {
      WideString name = records[i].NameString();
      ListedFile file;
      file.name = grainmere::WideToUtf8String(name.data(), name.size());
      file.size = records[i].Size();
      auto known = perName.find(SnapshotNameOf(file.name));
      // A file whose name has no snapshots is still listed, with its count and time left at 0.
      if (known != perName.end()) {
        file.snapshots = known->second.first;
        file.time = known->second.second;
      }
      files->push_back(std::move(file));
    }
    // Must follow the loop, which reads out of this block, and precede the check of the result, so
    // that a failed listing releases it too.
    grainmere::ProcessHeapRelease(records);
    if (result != 0) {
      // Drops what the loop gathered, so that a failed listing does not pass for a short one.
      files->clear();
      *error = "listing " + store.text + " failed: " + job.FailureText(result);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

// Resets the figures before opening, so that a failed open leaves defaults and not those of an
// earlier call.
bool ReadStoreStats(const StoreAddress& store, StoreStats* stats, std::string* error) {
  *stats = StoreStats();
  error->clear();
  try {
    JobStore job;
    if (!job.Open(store, false, std::string(), error)) return false;
    return job.store()->ReadStats(stats, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

}  // namespace grainmere_host
