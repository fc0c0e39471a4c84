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
#include "jobs/store_address.h"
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
  StoreAddress storeDir;          // the store; a folder store is made when absent (see
                                  // createChunker), one on an engine by init alone
  std::string vmdkPath;           // the disk on the local file system: a VMDK (one
                                  // file, or the descriptor of several) or a raw image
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
  uint64_t indexCacheBytes = 0;  // the index's page cache; 0: kDefaultIndexCacheBytes
  // False: a VMDK unchanged since the latest snapshot of its name (the same
  // file, size and times, stored the same way) gets a snapshot of the same
  // files without being read. True: it is read and stored as any other.
  bool force = false;
  // True: the name's latest snapshot may have been read from another path
  // or machine (the same disk, moved). False: such a backup is refused.
  bool sameDisk = false;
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
  std::string layout;   // "monolithicSparse", "twoGbMaxExtentSparse", "monolithicFlat", "raw", ...
  size_t files = 0;     // files of the disk stored (a descriptor and its extents)
  // The files of the disk that changed while they were read (size,
  // modification or change time): the snapshot, kept, may hold a mix of
  // old and new bytes and is marked so. Empty when none changed.
  std::vector<std::string> changedWhileRead;
};

// Backs the disk up into the store (see ReadDiskLayout for the layouts
// taken): every file of it in one snapshot of the name, the descriptor of
// a disk of several files under the name and each extent beside it as
// "<name>:<extent>". With the filter, each hosted-sparse file goes through
// it: the module is loaded, the file's store name registered with a
// private map of its part of the disk's extents map, the file written
// front to back, closed and the registration cleared; each flat file or
// raw image is written to the store directly, which ends its segments at
// the map's extents itself. The snapshot records the disk's canonical
// path and the machine's name, and a backup whose name's latest snapshot
// records another is refused unless options.sameDisk. Unless
// options.force, a VMDK whose identity (canonical path, device, inode,
// size, modification and change times) and stored form match those
// recorded with the latest snapshot of its name is not read: the new
// snapshot holds that snapshot's files. The identity is recorded only when
// the VMDK did not change while it was read and its times lie at least
// kSettledNanoseconds before the reading began (a disk of one file only).
// False, with the store unchanged, for a missing or unreadable disk, one
// ReadDiskLayout refuses, an extents map whose size is not a positive
// multiple of 24 bytes or whose records reach past the disk, a folder
// that is not a store, a chunker or compression other than the store's,
// a name that is being written or whose latest snapshot came from another
// disk. True, with report->changedWhileRead naming them, when files of the
// disk changed while they were read.
bool BackupVmdk(const BackupOptions& options, BackupReport* report, std::string* error);

// How long before a backup begins reading a VMDK its times must lie for
// its identity to be trusted later: a write in the same tick of the file
// system's clock (up to 2 s on FAT, a few milliseconds behind the wall
// clock elsewhere) could otherwise leave the times as they were.
constexpr int64_t kSettledNanoseconds = 2000000000;

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_BACKUP_JOB_H_
