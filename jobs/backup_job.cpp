// Backing a disk up into a store: a hosted-sparse VMDK through the filter,
// the files of a split or flat VMDK, or a raw image, each as the store
// keeps it best.
#include "jobs/backup_job.h"
#include "jobs/store_jobs.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "extents/extents_map_file.h"
#include "jobs/associated_file_list.h"
#include "jobs/disk_extents_map.h"
#include "jobs/disk_layout.h"
#include "jobs/job_support.h"
#include "protocol/little_endian.h"
#include "protocol/protocol_codes.h"
#include "store/name_rules.h"
#include "platform/host/environment.h"
#include "platform/host/file_identity.h"
#include "platform/host/host_file.h"
#include "platform/host/stop_signals.h"
#include "store/snapshot_names.h"
#include "platform/utf8.h"

namespace grainmere_host {
namespace {

constexpr uint64_t kExtentRecordBytes = 24;
// The least bytes between two segment ends the store makes itself, for a
// store that records no minimum: the filter's own default.
constexpr uint32_t kModuleMinSegment = 16384;

// Association keys of this process's backups: distinct per backup.
std::atomic<uint32_t> nextKey{0x474D0001};

// One file of the disk as the backup stores it.
struct StoredPart {
  const DiskFile* file = nullptr;
  std::string storeName;    // its name in the store
  bool viaFilter = false;   // written through the filter (a hosted-sparse file)
  bool cutByMap = false;    // the store ends its segments at the map's extents
};

// Where a backup's private extents maps go, their names begun: the tmp/
// folder of a folder store (which prune clears of strays), else the
// system's folder for temporary files.
std::string PrivateMapPrefix(const StoreAddress& store) {
  grainmere_locator::StoreLocator locator;
  std::string ignored;
  if (LocateStore(store, &locator, &ignored) && locator.kind == grainmere_locator::StoreKind::kFolder)
    return locator.path + "/" + kTmpFolder + "/extents-";
  return TemporaryFolder() + "/grainmere-extents-";
}

// Writes `bytes` as a private extents-map file (see PrivateMapPrefix); its
// path to *path. The filter deletes a map it was given when the
// registration is cleared; the backup removes the others.
bool WritePrivateMap(const StoreAddress& store, const std::vector<uint8_t>& bytes,
                     std::string* path, std::string* error) {
  static std::atomic<uint32_t> serial{0};
  *path = PrivateMapPrefix(store) + std::to_string(ProcessId()) + "-" +
          std::to_string(serial++) + ".map";
  IoError ioError;
  HostFile out;
  RemoveFile(*path, &ioError);
  if (!HostFile::Open(*path, HostFile::Mode::kCreateExclusive, &out, &ioError)) {
    *error = ioError.text;
    return false;
  }
  if (!out.WriteAt(0, bytes.data(), bytes.size(), &ioError)) {
    *error = ioError.text;
    IoError ignored;
    RemoveFile(*path, &ignored);
    return false;
  }
  return true;
}

// The map bytes of the disk range [start, start + bytes): the given map's
// records there, or one record covering it all when there is no map (or
// none of its records falls there).
std::vector<uint8_t> MapBytesFor(const std::vector<grainmere::ExtentRecord>* records,
                                 uint64_t start, uint64_t bytes) {
  std::vector<uint8_t> out;
  if (records != nullptr) out = SliceExtentsMap(*records, start, bytes);
  if (out.empty()) {
    out.assign(kExtentRecordBytes, 0);
    grainmere::WriteUint64LE(out.data() + 8, bytes);
  }
  return out;
}

// Everything a backup sets up, undone on every path that does not commit.
class BackupRun {
 public:
  ~BackupRun() {
    if (handle != 0) handleManager->Close(handle, kCloseDiscard);
    if (batching) job.store()->AbortBatch();
    if (registered) manager->TwClearAssociatedFiles(key);
    for (size_t i = 0; i < mapPaths.size(); ++i) {
      IoError ignored;
      RemoveFile(mapPaths[i], &ignored);
      DropCleanupPath(mapCleanupSlots[i]);
    }
  }
  // Adds a private map to remove when the backup ends (and if a second
  // signal ends the process).
  void KeepMap(const std::string& path) {
    mapPaths.push_back(path);
    mapCleanupSlots.push_back(AddCleanupPath(path));
  }

  JobStore job;
  IProtocolManager* manager = nullptr;        // the filter, or the store without it
  IProtocolManager* handleManager = nullptr;  // the one `handle` is open on
  uint32_t handle = 0;
  bool batching = false;
  bool registered = false;
  uint32_t key = 0;
  std::vector<std::string> mapPaths;
  std::vector<int> mapCleanupSlots;  // -1 where none could be had
};

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "\"NAME\" cannot be a name in the store: why" unless `name` is one the
// store keeps as it is, under its own snapshot name; `units` is the most
// UTF-16 units it may have. `wayOut` ends a refusal ("; --name ...").
bool CheckPartName(const std::string& name, size_t units, const std::string& wayOut,
                   std::string* error) {
  std::string checked;
  WideString wide = grainmere::Utf8ToWide(name);
  if (!CheckStoreName(wide.c_str(), &checked) || checked != name) {
    *error = "\"" + name + "\" cannot be a name in the store: " + NameRefusal(name) + wayOut;
    return false;
  }
  if (wide.size() > units) {
    *error = "\"" + name + "\" is too long for a VMDK kept through the filter: " +
             std::to_string(wide.size()) + " UTF-16 units, at most " + std::to_string(units) +
             wayOut;
    return false;
  }
  return true;
}

// The way out of a name that the filter does not take: "DISK.VMDK" is not
// ".vmdk", which it takes in lower case only.
std::string VmdkSuffixWayOut(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.size() > 5 && EndsWith(lower, ".vmdk"))
    return " (the suffix is case-sensitive: --name " + name.substr(0, name.size() - 5) +
           ".vmdk)";
  return " (--name NAME.vmdk, or --no-filter to store it as a plain file)";
}

// The name the disk gets and the store names of its files. A disk of one
// file is kept under the name; the descriptor of a disk of several files
// is kept under it and each extent beside it as "<name>:<extent>", all in
// the name's snapshots.
bool PlanParts(const BackupOptions& options, const DiskLayout& layout, std::string* name,
               std::vector<StoredPart>* parts, std::string* error) {
  *name = options.nameInStore.empty() ? BaseName(options.vmdkPath) : options.nameInStore;
  const bool sparse = layout.SingleSparse();
  const bool filtered = options.useFilter && sparse;
  // The VMDK's own file name can be replaced with --name.
  const std::string wayOut = options.nameInStore.empty() ? "; --name gives it another" : "";
  if (!CheckPartName(*name, filtered ? kMaxSideFileBaseUnits : kMaxNameUnits, wayOut, error))
    return false;
  // Snapshots of "<x>.vmdk.hdr" and "<x>.vmdk.img" are those of "<x>.vmdk",
  // and those of "<x>.vmdk:<extent>" too: a file of such a name would
  // become a part of another disk's latest snapshot.
  if (SnapshotNameOf(*name) != *name) {
    *error = "\"" + *name + "\" cannot be a name in the store: it is " +
             (IsSideFileName(*name) ? "a side file" : "a file") + " of " + SnapshotNameOf(*name);
    return false;
  }
  const bool severalFiles = layout.files.size() > 1;
  if ((filtered || severalFiles) && (name->size() <= 5 || !EndsWith(*name, ".vmdk"))) {
    *error = (filtered ? "the name in the store must end in .vmdk for the filter to take it: "
                       : "the name in the store of a VMDK of several files must end in .vmdk: ") +
             *name + VmdkSuffixWayOut(*name);
    return false;
  }
  for (const DiskFile& file : layout.files) {
    StoredPart part;
    part.file = &file;
    part.storeName = file.extentName.empty() ? *name : *name + ":" + file.extentName;
    part.viaFilter = options.useFilter && file.kind == DiskFileKind::kSparse;
    part.cutByMap = options.useFilter && file.kind == DiskFileKind::kFlat;
    if (!file.extentName.empty()) {
      // Every file of the disk must fall in the name's snapshots.
      if (SnapshotNameOf(part.storeName) != *name ||
          ExtentNameOf(part.storeName) != file.extentName) {
        *error = "the extent " + file.extentName + " of " + options.vmdkPath +
                 " cannot be kept under " + *name;
        return false;
      }
      if (part.viaFilter && !EndsWith(part.storeName, ".vmdk")) {
        *error = "the extent " + file.extentName + " of " + options.vmdkPath +
                 " must end in .vmdk for the filter to take it";
        return false;
      }
      if (!CheckPartName(part.storeName, part.viaFilter ? kMaxSideFileBaseUnits : kMaxNameUnits,
                         "", error))
        return false;
    }
    parts->push_back(part);
  }
  return true;
}

// An existing store's chunker and compression against those the backup
// was given (when given).
bool CheckStoreMatches(const BackupOptions& options, Store* store, std::string* error) {
  if (options.chunkerGiven && store->chunker() != options.createChunker) {
    *error = options.storeDir.text + " uses the " + ChunkerName(store->chunker()) +
             " chunker, not " + ChunkerName(options.createChunker);
    return false;
  }
  if (options.compressionGiven && store->compression() != options.createCompression) {
    *error = options.storeDir.text + " uses compression " +
             CompressionName(store->compression()) + ", not " +
             CompressionName(options.createCompression);
    return false;
  }
  return true;
}

// A folder store's preparation: an existing store must match the
// chunker and compression given; a missing or empty folder becomes a new
// store; anything else is refused.
bool PrepareStore(const BackupOptions& options, const std::string& dir, std::string* error) {
  ChunkerKind existing;
  Compression existingCompression;
  std::string why;
  if (CheckStoreFolder(dir, &existing, &why, &existingCompression)) {
    if (options.chunkerGiven && existing != options.createChunker) {
      *error = dir + " uses the " + ChunkerName(existing) + " chunker, not " +
               ChunkerName(options.createChunker);
      return false;
    }
    if (options.compressionGiven && existingCompression != options.createCompression) {
      *error = dir + " uses compression " + CompressionName(existingCompression) +
               ", not " + CompressionName(options.createCompression);
      return false;
    }
    return true;
  }
  if (StatPath(dir + "/" + kIndexFileName) == PathKind::kFile) {
    *error = why;  // a store of another format, or a damaged index
    return false;
  }
  PathKind kind = StatPath(dir);
  if (kind == PathKind::kDirectory) {
    std::vector<std::string> names;
    IoError ioError;
    if (!ListDirectoryNames(dir, &names, &ioError)) {
      *error = ioError.text;
      return false;
    }
    if (!names.empty()) {
      *error = NotAStoreText(dir);
      return false;
    }
  } else if (kind != PathKind::kMissing) {
    *error = NotAStoreText(dir);
    return false;
  }
  return CreateStoreFolder(dir, options.createChunker, error, kDefaultMinSegment,
                           options.createCompression);
}

// Registers the part's store name with a private map of its disk range,
// so that the filter splits it and ends segments at the guest's extents.
bool RegisterExtentsMap(const BackupOptions& options, const StoredPart& part,
                        const std::vector<grainmere::ExtentRecord>* records, BackupRun* run,
                        std::string* error) {
  std::string mapPath;
  if (!WritePrivateMap(options.storeDir,
                       MapBytesFor(records, part.file->diskStart, part.file->diskBytes), &mapPath,
                       error))
    return false;
  run->KeepMap(mapPath);
  std::vector<uint8_t> list = BuildAssociatedFileList(
      {{kAssociatedVmdkName, grainmere::Utf8ToWide(part.storeName)},
       {kAssociatedExtentsMap, grainmere::Utf8ToWide(mapPath)}});
  run->key = nextKey++;
  run->manager->TwSetAssociatedFiles(run->key, list.data());
  run->registered = true;
  return true;
}

// Where the store ends the segments of a flat file by itself, by the
// filter's rule for the grains of a sparse one: where the extent tag of
// the map changes (a gap between extents has a tag of its own), when at
// least `minimum` bytes lie since the last end or lay before it, so that
// no two short segments follow each other.
class SegmentCutter final {
 public:
  // `map` must outlive the cutter; `offsetBytes` is where the disk's bytes
  // begin in the file.
  SegmentCutter(grainmere::ExtentsMapFile* map, uint64_t offsetBytes, uint32_t minimum)
      : map_(map), offsetBytes_(offsetBytes), minimum_(minimum) {}
  // How many of the `want` bytes at file offset `at` (rising from call to
  // call) to write next, so that a write ends where the tag may change;
  // *endFirst tells whether the segment is to end before them.
  uint64_t Next(uint64_t at, uint64_t want, bool* endFirst) {
    *endFirst = false;
    if (at < offsetBytes_) return std::min(want, offsetBytes_ - at);
    uint64_t tag = 0;
    const uint64_t distance = map_->LookupExtent(at - offsetBytes_, tag);
    if (distance == 0) return want;  // the map could not be loaded: no ends
    *endFirst = tagged_ && tag != tag_ && sinceEnd_ != 0 &&
                (sinceEnd_ >= minimum_ || lastSegment_ >= minimum_);
    if (*endFirst) {
      lastSegment_ = sinceEnd_;
      sinceEnd_ = 0;
    }
    tag_ = tag;
    tagged_ = true;
    return distance == grainmere::kNoValue ? want : std::min(want, distance);
  }
  // Counts `bytes` written.
  void Wrote(uint64_t bytes) { sinceEnd_ += bytes; }

 private:
  grainmere::ExtentsMapFile* map_;
  uint64_t offsetBytes_;
  uint64_t minimum_;
  uint64_t tag_ = 0;          // of the bytes written last, once tagged_
  bool tagged_ = false;
  uint64_t sinceEnd_ = 0;     // bytes since the last segment end
  uint64_t lastSegment_ = 0;  // bytes of the segment before that
};

// Writes the file of `part` front to back through `manager` in writes of
// the options' size (ending where `cutter`, if not null, says), and
// closes it. *done counts the disk's bytes written so far, out of `total`,
// for the progress. Stops at a signal.
bool WritePart(const BackupOptions& options, const StoredPart& part, IProtocolManager* manager,
               SegmentCutter* cutter, uint64_t total, uint64_t* done, BackupRun* run,
               std::string* warning, std::string* error) {
  const std::string& name = part.storeName;
  const std::string& path = part.file->path;
  HostFile vmdk;
  IoError ioError;
  if (!HostFile::Open(path, HostFile::Mode::kRead, &vmdk, &ioError)) {
    *error = ioError.text;
    return false;
  }
  uint32_t handle = 0;
  WideString wideName = grainmere::Utf8ToWide(name);
  uint32_t result = manager->Create(wideName.c_str(), 0, 0, 0, 0, kOpenModeWrite, 0, 0, nullptr,
                                    &handle, nullptr, nullptr);
  if (result == gm_result::kSharingViolation) {
    *error = name + " is being written by another backup";
    return false;
  }
  if (result != 0) {
    *error = "cannot create " + name + " in the store: " + run->job.FailureText(result);
    return false;
  }
  run->handle = handle;
  run->handleManager = manager;

  const uint64_t bytes = part.file->fileBytes;
  std::vector<uint8_t> buffer(options.writeSize);
  uint64_t offset = 0;
  while (offset < bytes) {
    if (JobStopRequested()) {
      *error = kStoppedBySignal;
      return false;
    }
    uint64_t want = std::min<uint64_t>(buffer.size(), bytes - offset);
    bool endFirst = false;
    if (cutter != nullptr) want = cutter->Next(offset, want, &endFirst);
    if (endFirst) {
      // A refused segment end costs deduplication only, never data.
      uint32_t ended = manager->Control(handle, kControlEndSegment, 0);
      if (ended != 0) {
        *warning = name + " may not deduplicate well: the store did not end a segment (" +
                   std::to_string(ended) + ")";
        cutter = nullptr;
      }
    }
    size_t got = 0;
    if (!vmdk.ReadAt(offset, buffer.data(), static_cast<size_t>(want), &got, &ioError)) {
      *error = ioError.text;
      return false;
    }
    if (got != want) {
      *error = path + " changed size while it was read";
      return false;
    }
    uint32_t written = 0;
    result = manager->Write(handle, static_cast<uint32_t>(offset),
                            static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(got),
                            buffer.data(), &written);
    if (result != 0 || written != got) {
      *error = "writing " + name + " at offset " + std::to_string(offset) + " failed: " +
               (result != 0 ? run->job.FailureText(result)
                            : "the store took " + std::to_string(written) + " bytes");
      return false;
    }
    offset += got;
    *done += got;
    if (cutter != nullptr) cutter->Wrote(got);
    if (options.progress) options.progress(*done, total);
  }
  run->handle = 0;
  result = manager->Close(handle, 0);
  if (result != 0) {
    *error = "closing " + name + " failed: " + run->job.FailureText(result);
    return false;
  }
  return true;
}

// Whether the files about to be committed add up to the whole disk: each
// part as its side files or as the plain file, and nothing else. The
// filter reports every failure it sees, but a host that dropped bytes
// without a word must not get a snapshot. *split tells whether the filter
// kept a part as side files.
bool ReceivedWholeDisk(Store* store, const std::vector<StoredPart>& parts, bool* split,
                       std::string* error) {
  std::map<std::string, uint64_t> written;
  for (const Store::BatchFile& file : store->BatchFiles()) written[file.name] = file.size;
  auto sizeOf = [&](const std::string& form) {
    auto found = written.find(form);
    return found == written.end() ? 0 : found->second;
  };
  *split = false;
  size_t expectedFiles = 0;
  for (const StoredPart& part : parts) {
    const std::string& name = part.storeName;
    bool sideFiles = written.count(name + ".hdr") != 0;
    *split = *split || sideFiles;
    uint64_t stored = sideFiles ? sizeOf(name + ".hdr") + sizeOf(name + ".img") : sizeOf(name);
    size_t files = sideFiles ? 1 + written.count(name + ".img") : written.count(name);
    expectedFiles += files;
    if (files == 0 || stored != part.file->fileBytes) {
      *error = "the store received " + std::to_string(stored) + " of the " +
               std::to_string(part.file->fileBytes) + " bytes of " + name + "; nothing was kept";
      return false;
    }
  }
  if (written.size() != expectedFiles) {
    *error = "the store received files that are not part of " + parts[0].storeName +
             "; nothing was kept";
    return false;
  }
  return true;
}

// The form a backup stores a VMDK in, as its source record names it: with
// the filter or without, and the store's chunker. The write size and the
// extents map move chunk boundaries only, never the files or their bytes.
std::string StoredFormOf(bool useFilter, ChunkerKind chunker) {
  return std::string(useFilter ? "filter " : "plain ") + ChunkerName(chunker);
}

// "host:/path" of an origin, for messages.
std::string OriginText(const SnapshotOrigin& origin) { return origin.host + ":" + origin.path; }

// Refuses a backup under `name` whose latest snapshot was read from
// another disk (another path or machine), unless options.sameDisk says it
// is the same disk moved. A snapshot made before origins were kept
// refuses nothing.
bool CheckSameOrigin(Store* store, const BackupOptions& options, const std::string& name,
                     const SnapshotOrigin& origin, std::string* error) {
  std::vector<SnapshotInfo> snapshots;
  if (!store->ListSnapshots(name, &snapshots, error)) return false;
  if (snapshots.empty() || !snapshots.back().originKnown || options.sameDisk) return true;
  const SnapshotOrigin& latest = snapshots.back().origin;
  if (latest.path == origin.path && latest.host == origin.host) return true;
  *error = name + " in " + options.storeDir.text + " holds backups of " + OriginText(latest) +
           " (snapshot " + std::to_string(snapshots.back().id) + "), not of " +
           OriginText(origin) +
           "; give this disk a name of its own with --name, or add --same-disk if it is the "
           "same disk moved";
  return false;
}

// Adds a snapshot holding the files of the latest snapshot of `name` when
// the VMDK is as `source` says it was when that snapshot read it. *done
// tells whether it did; false with *error when the store fails. A snapshot
// that another backup of the name made meanwhile is no failure: the VMDK
// is then read.
bool BackUpUnchanged(Store* store, const std::string& name, const SnapshotSource& source,
                     const SnapshotOrigin& origin, uint64_t vmdkBytes, BackupReport* report,
                     bool* done, std::string* error) {
  *done = false;
  auto started = std::chrono::steady_clock::now();
  SnapshotInfo latest;
  SnapshotSource recorded;
  bool found = false;
  if (!store->LatestSource(name, &latest, &recorded, &found, error)) return false;
  if (!found || recorded.file != source.file || recorded.form != source.form ||
      latest.size != vmdkBytes)
    return true;
  std::vector<StoredFile> files;
  if (!store->SnapshotFiles(latest.id, &files, error)) return false;
  if (JobStopRequested()) {
    *error = kStoppedBySignal;
    return false;
  }
  int64_t snapshotId = 0;
  bool stale = false;
  if (!store->RepeatSnapshot(latest, source, &snapshotId, &stale, error, &origin)) {
    if (!stale) return false;
    error->clear();
    return true;
  }
  *done = true;
  report->name = name;
  report->bytes = vmdkBytes;
  report->snapshotId = snapshotId;
  report->unchangedSince = latest.id;
  report->sourceRecorded = true;
  for (const StoredFile& file : files) {
    if (file.name == name + ".hdr") report->splitByFilter = true;
  }
  report->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  StoreStats stats;
  if (store->ReadTotals(&stats, error)) report->storeDedupRatio = stats.DedupRatio();
  error->clear();
  return true;
}

// Records where snapshot `snapshotId` came from when the VMDK is as it was
// before it was read (`before`, looked at `readingFrom`) and had settled
// by then. A failure to record costs the next backup a read only, so it
// goes to the report's warning.
void RecordSettledSource(Store* store, const FileIdentity& after, const SnapshotSource& before,
                         int64_t readingFrom, int64_t snapshotId, const std::string& vmdkPath,
                         BackupReport* report) {
  const int64_t settledBy = readingFrom - kSettledNanoseconds;
  if (after != before.file || before.file.mtimeNs > settledBy || before.file.ctimeNs > settledBy)
    return;
  std::string why;
  report->sourceRecorded = store->RecordSource(snapshotId, before, &why);
  if (!report->sourceRecorded)
    report->warning = "the next backup of " + vmdkPath + " will read it again: " + why;
}

// The identity of each file of the disk, in layout order; false when one
// cannot be looked at (the backup then records no source, and cannot tell
// that the disk stayed as it was while it was read).
bool IdentifyFiles(const DiskLayout& layout, std::vector<FileIdentity>* identities) {
  identities->assign(layout.files.size(), FileIdentity());
  bool all = true;
  for (size_t i = 0; i < layout.files.size(); ++i) {
    IoError ignored;
    all = IdentifyFile(layout.files[i].path, &(*identities)[i], &ignored) && all;
  }
  return all;
}

bool RunBackup(const BackupOptions& options, BackupReport* report, std::string* error) {
  if (options.writeSize == 0 || options.writeSize > kMaxWriteSize) {
    *error = "the write size must be 1 byte to 256 MiB";
    return false;
  }
  if (options.useFilter && options.writeSize > kMaxFilterWriteSize) {
    *error = "the write size must be at most 1 MiB through the filter";
    return false;
  }
  // When the reading began, taken before the disk is looked at, so that a
  // write after the look carries a time no earlier than this; then the
  // disk's files as they are before any byte of them is read.
  const int64_t readingFrom = WallClockNanoseconds();
  DiskLayout layout;
  if (!ReadDiskLayout(options.vmdkPath, &layout, error)) return false;
  std::vector<FileIdentity> before;
  const bool identified = IdentifyFiles(layout, &before);
  std::string name;
  std::vector<StoredPart> parts;
  if (!PlanParts(options, layout, &name, &parts, error)) return false;
  std::vector<grainmere::ExtentRecord> records;
  const bool mapGiven = !options.extentsMapPath.empty();
  if (mapGiven &&
      !ReadDiskExtentsMap(options.extentsMapPath, layout.capacityBytes, &records, error))
    return false;
  // The grain tables are read before a store is made, else after the look
  // at whether the disk is unchanged, which reads nothing of it.
  bool tablesChecked = false;
  grainmere_locator::StoreLocator locator;
  if (!LocateStore(options.storeDir, &locator, error)) return false;
  const bool inFolder = locator.kind == grainmere_locator::StoreKind::kFolder;
  if (inFolder && !IsStoreFolder(locator.path, nullptr)) {
    if (!CheckDiskGrainTables(layout, error)) return false;
    tablesChecked = true;
  }
  if (inFolder && !PrepareStore(options, locator.path, error)) return false;

  BackupRun run;
  if (!run.job.Open(options.storeDir, options.useFilter, options.modulePath, error,
                    options.threads, options.indexCacheBytes)) return false;
  run.manager = run.job.manager();
  Store* store = run.job.store();
  if (!inFolder && !CheckStoreMatches(options, store, error)) return false;
  if (store->readOnly()) {
    *error = options.storeDir.text +
             " cannot be written (a read-only file system, no permission or a full disk)";
    return false;
  }
  SnapshotOrigin origin;
  origin.path = identified ? before[0].path : options.vmdkPath;
  origin.host = MachineName();
  if (!CheckSameOrigin(store, options, name, origin, error)) return false;
  report->layout = layout.layout;
  report->files = parts.size();
  uint64_t total = 0;
  for (const DiskFile& file : layout.files) total += file.fileBytes;

  SnapshotSource source;
  source.form = StoredFormOf(options.useFilter, store->chunker());
  if (identified) source.file = before[0];
  // A disk of several files could change in one extent while its
  // descriptor stays as it was: it is always read.
  const bool oneFile = parts.size() == 1;
  if (identified && oneFile && !options.force) {
    bool done = false;
    if (!BackUpUnchanged(store, name, source, origin, total, report, &done, error)) return false;
    if (done) return true;
  }
  if (!tablesChecked && !CheckDiskGrainTables(layout, error)) return false;
  uint32_t minimum = kModuleMinSegment;
  store->MinSegment(&minimum);

  store->BeginBatch();
  run.batching = true;
  StoreCounters countersBefore = store->Counters();
  // A backup that fails or is stopped from here commits no snapshot; the
  // pack bytes it appended stay for prune, and the report says how many.
  auto failedKeepingBytes = [&]() {
    report->newStoredBytes = store->Counters().newStoredBytes - countersBefore.newStoredBytes;
    return false;
  };
  auto started = std::chrono::steady_clock::now();
  uint64_t done = 0;
  for (const StoredPart& part : parts) {
    std::unique_ptr<grainmere::ExtentsMapFile> map;
    std::unique_ptr<SegmentCutter> cutter;
    if (part.viaFilter && !RegisterExtentsMap(options, part, mapGiven ? &records : nullptr, &run,
                                              error))
      return false;
    if (part.cutByMap && mapGiven) {
      std::string mapPath;
      if (!WritePrivateMap(options.storeDir,
                           MapBytesFor(&records, part.file->diskStart, part.file->diskBytes),
                           &mapPath, error))
        return false;
      run.KeepMap(mapPath);
      map.reset(new grainmere::ExtentsMapFile(grainmere::Utf8ToWide(mapPath)));
      cutter.reset(new SegmentCutter(map.get(), part.file->offsetBytes, minimum));
    }
    IProtocolManager* manager = part.viaFilter ? run.manager : store;
    if (!WritePart(options, part, manager, cutter.get(), total, &done, &run, &report->warning,
                   error))
      return failedKeepingBytes();
    if (run.registered) {
      run.registered = false;
      run.manager->TwClearAssociatedFiles(run.key);
    }
  }
  // A file that changed while it was read may be stored as a mix of old
  // and new bytes: the snapshot is kept, and marked.
  std::vector<FileIdentity> after;
  IdentifyFiles(layout, &after);
  for (size_t i = 0; i < layout.files.size(); ++i) {
    if (!identified || after[i] != before[i])
      report->changedWhileRead.push_back(layout.files[i].path);
  }
  origin.changedWhileRead = !report->changedWhileRead.empty();
  bool split = false;
  if (!ReceivedWholeDisk(store, parts, &split, error)) return failedKeepingBytes();
  // The new snapshot holds just the files this backup wrote, in the form
  // it wrote them.
  run.batching = false;
  std::vector<int64_t> ids;
  if (!store->CommitBatch(&ids, error, &origin)) return failedKeepingBytes();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  StoreCounters countersAfter = store->Counters();
  report->name = name;
  report->bytes = total;
  report->segmentEnds = countersAfter.segmentEnds - countersBefore.segmentEnds;
  report->chunksNew = countersAfter.chunksNew - countersBefore.chunksNew;
  report->chunksExisting = countersAfter.chunksExisting - countersBefore.chunksExisting;
  report->newStoredBytes = countersAfter.newStoredBytes - countersBefore.newStoredBytes;
  report->seconds = seconds;
  report->splitByFilter = split;
  report->snapshotId = ids.empty() ? 0 : ids.back();
  report->bytesRead = total;
  if (identified && oneFile && report->snapshotId != 0)
    RecordSettledSource(store, after[0], source, readingFrom, report->snapshotId,
                        options.vmdkPath, report);
  StoreStats stats;
  if (store->ReadTotals(&stats, error)) report->storeDedupRatio = stats.DedupRatio();
  error->clear();
  return true;
}

}  // namespace

bool BackupVmdk(const BackupOptions& options, BackupReport* report, std::string* error) {
  *report = BackupReport();
  error->clear();
  try {
    return RunBackup(options, report, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

}  // namespace grainmere_host
