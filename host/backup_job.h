// The host's jobs as one call each: make a store, back a VMDK up into it
// (through the loaded filter module or as a plain file), restore a file,
// list a store and read its statistics. The command-line program is a thin
// layer over these; other commands and tools call them the same way.
//
// Every function reports failure as false with one line of text in *error
// (no trailing newline) and never throws. A failed job leaves the store as
// it was: nothing it wrote becomes visible.
#ifndef GRAINMERE_HOST_BACKUP_JOB_H_
#define GRAINMERE_HOST_BACKUP_JOB_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/chunker_kind.h"
#include "host/compression_setting.h"
#include "host/progress.h"
#include "host/store_settings.h"
#include "host/store_stats.h"

namespace grainmere_host {


// Messages that the store and the filter log at levels 1..level also go to
// standard error during later jobs (always to the store's log file); 0 at
// the start (none), 1 for errors, 2 with warnings, 6 for everything.
// Thread-safe.
void SetJobLogLevel(uint32_t level);

// The path of the filter module used when none is given: libgrainmere.so
// next to the running executable, else in its parent folder (the build
// tree's layout), else in lib/grainmere/ beside that folder (the
// installed layout, PREFIX/bin and PREFIX/lib/grainmere), else the path
// the build produced it at.
std::string DefaultModulePath();


// Makes a new, empty store in `dir` (created if missing; it must be empty
// or absent) with the given chunker, the filter's minimum segment size
// for the store's jobs and the compression of its chunks. False when `dir`
// already holds a store or anything else, or cannot be made.
bool CreateStore(const std::string& dir, ChunkerKind chunker, std::string* error,
                 uint32_t minSegment = kDefaultMinSegment,
                 const Compression& compression = Compression());

// True when `dir` holds a store; its chunker goes to *chunker if not null.
bool IsStore(const std::string& dir, ChunkerKind* chunker);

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
  uint64_t newStoredBytes = 0;  // compressed bytes this backup added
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

// Reads `name` back from the store into the local file `outPath` (replaced
// atomically), through the filter when `useFilter`. modulePath empty:
// DefaultModulePath(). *bytes, if not null, gets the bytes written. The
// latest snapshot of the name; RestoreSnapshot chooses another.
bool RestoreFile(const std::string& storeDir, const std::string& name, const std::string& outPath,
                 bool useFilter, const std::string& modulePath, const ProgressFn& progress,
                 uint64_t* bytes, std::string* error);

// What RestoreSnapshot does.
struct RestoreOptions {
  std::string storeDir;
  std::string name;        // as the filter shows it (or a stored file without it)
  std::string outPath;     // replaced atomically; nothing left there on failure
  int64_t snapshotId = 0;  // 0: the latest snapshot of the name
  bool useFilter = true;
  std::string modulePath;  // empty: DefaultModulePath()
  unsigned threads = 0;    // threads reading chunks ahead; 0: one per core
  ProgressFn progress;     // may be empty
};

// Restores one snapshot of a name, every byte checked against the chunk
// hashes and the SHA-256 of each file's whole content recorded with the
// snapshot. True with *bytes and *snapshotId (either may be null) set.
// False with *error, and no output file, when the name or snapshot does
// not exist or any stored byte does not match.
bool RestoreSnapshot(const RestoreOptions& options, uint64_t* bytes, int64_t* snapshotId,
                     std::string* error);

// One file of a listing.
struct ListedFile {
  std::string name;  // UTF-8
  uint64_t size = 0;
  int64_t time = 0;        // its latest snapshot's time, seconds since 1970 UTC
  uint64_t snapshots = 0;  // how many snapshots its name has
};

// The store's listing, as the filter shows it when `useFilter` (one .vmdk
// of the full size per split VMDK), else as the store keeps it.
bool ListStore(const std::string& storeDir, bool useFilter, const std::string& modulePath,
               std::vector<ListedFile>* files, std::string* error);

// Reads the store's statistics.
bool ReadStoreStats(const std::string& storeDir, StoreStats* stats, std::string* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_BACKUP_JOB_H_
