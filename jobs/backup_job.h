// Backing a VMDK up into a store (through the loaded filter module or as a
// plain file), as one call. The command-line program is a thin layer over
// the jobs; other commands and tools call them the same way.
//
// Every function reports failure as false with one line of text in *error
// (no trailing newline) and never throws. A failed job leaves the store as
// it was: nothing it wrote becomes visible.
#ifndef GRAINMERE_JOBS_BACKUP_JOB_H_
#define GRAINMERE_JOBS_BACKUP_JOB_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chunking/chunker_kind.h"
#include "jobs/job_settings.h"
#include "store/compression_setting.h"
#include "store/progress.h"
#include "store/store_settings.h"
#include "store/store_stats.h"

namespace grainmere_host {

// The largest write a backup makes, and the largest the filter takes: it
// stages a write whole in one of its 1 MiB buffers.
constexpr uint32_t kMaxWriteSize = 256u << 20;
constexpr uint32_t kMaxFilterWriteSize = 1u << 20;

// What BackupVmdk does.
struct BackupOptions {
  std::string storeDir;           // the store; made when absent (see createChunker)
  std::string vmdkPath;           // the hosted-sparse VMDK on the local file system
  std::string nameInStore;        // the name it gets in the store; empty: the VMDK's
                                  // file name
  std::string extentsMapPath;     // extents-map file of the disk; empty: one
                                  // extent covering the whole disk
  bool useFilter = true;          // false: store the VMDK as one plain file
  std::string modulePath;         // the filter module; empty: DefaultModulePath()
  uint32_t writeSize = 1u << 20;  // bytes per write: 1 to kMaxWriteSize, through
                                  // the filter at most kMaxFilterWriteSize
  ChunkerKind createChunker = ChunkerKind::kCdc;  // for a store made here
  bool chunkerGiven = false;  // true: an existing store must use createChunker
  Compression createCompression;  // for a store made here
  bool compressionGiven = false;  // true: an existing store must use createCompression
  unsigned threads = 0;       // workers hashing and compressing; 0: one per core
  // False: a VMDK unchanged since the latest snapshot of its name (the same
  // file, size and times, stored the same way) gets a snapshot of the same
  // files without being read. True: it is read and stored as any other.
  bool force = false;
  ProgressFn progress;  // may be empty
};

// What one backup did.
struct BackupReport {
  std::string name;             // the name written in the store
  uint64_t bytes = 0;           // VMDK bytes written
  uint64_t segmentEnds = 0;     // segment ends the store was asked for
  uint64_t chunksNew = 0;       // chunks stored for the first time
  uint64_t chunksExisting = 0;  // chunks found already stored
  // Compressed bytes this backup added to the packs; after a failed or
  // stopped backup, those it left there for prune.
  uint64_t newStoredBytes = 0;
  double seconds = 0;           // wall time of the writing
  double storeDedupRatio = 0;   // logical / stored bytes of the whole store
  bool splitByFilter = false;   // the filter kept it as its two side files
  int64_t snapshotId = 0;       // the snapshot this backup added
  uint64_t bytesRead = 0;       // VMDK bytes read (0 when unchangedSince is set)
  // The snapshot whose files the new one holds because the VMDK had not
  // changed since; 0 when the VMDK was read.
  int64_t unchangedSince = 0;
  // True when the VMDK's identity was recorded with the snapshot, so that
  // the next backup may skip it; false when it changed during the backup
  // or too shortly before it.
  bool sourceRecorded = false;
  std::string warning;  // what went wrong without failing the backup; empty if nothing
};

// Backs the VMDK up into the store. With the filter: loads the module,
// registers the name with a private copy of the extents map, writes the
// VMDK front to back, closes, clears the registration. Unless
// options.force, a VMDK whose identity (canonical path, device, inode,
// size, modification and change times) and stored form match those
// recorded with the latest snapshot of its name is not read: the new
// snapshot holds that snapshot's files. The identity is recorded only when
// the VMDK did not change while it was read and its times lie at least
// kSettledNanoseconds before the reading began. False, with the
// store unchanged, for a missing or unreadable VMDK, a file that is not a
// hosted-sparse VMDK (with the filter), an extents map whose size is not a
// positive multiple of 24 bytes, a folder that is not a store, a chunker
// or compression other than the store's, or a name that is being written.
bool BackupVmdk(const BackupOptions& options, BackupReport* report, std::string* error);

// How long before a backup begins reading a VMDK its times must lie for
// its identity to be trusted later: a write in the same tick of the file
// system's clock (up to 2 s on FAT, a few milliseconds behind the wall
// clock elsewhere) could otherwise leave the times as they were.
constexpr int64_t kSettledNanoseconds = 2000000000;

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_BACKUP_JOB_H_
