// Backing a VMDK up into a store, through the filter or as a plain file.
#include "jobs/backup_job.h"
#include "jobs/store_jobs.h"

#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <vector>

#include "jobs/associated_file_list.h"
#include "jobs/job_support.h"
#include "jobs/vmdk_probe.h"
#include "platform/utf8.h"
#include "protocol/little_endian.h"
#include "protocol/protocol_codes.h"
#include "store/name_rules.h"
#include "store/snapshot_names.h"
#include "system/file_identity.h"
#include "system/host_file.h"
#include "system/stop_signals.h"

namespace grainmere_host {
namespace {

constexpr uint64_t kExtentRecordBytes = 24;

// Association keys of this process's backups: distinct per backup.
std::atomic<uint32_t> nextKey{0x474D0001};

// The extents map the filter reads for this backup: a copy of the given one,
// or one record covering the whole disk. In the store's tmp/ folder; the
// filter deletes it when the registration is cleared.
bool WritePrivateMap(const std::string& storeDir, const std::string& source, uint64_t diskBytes,
                     std::string* path, std::string* error) {
  static std::atomic<uint32_t> serial{0};
  *path = storeDir + "/tmp/extents-" + std::to_string(ProcessId()) + "-" +
          std::to_string(serial++) + ".map";
  std::vector<uint8_t> bytes;
  IoError ioError;
  if (source.empty()) {
    bytes.assign(kExtentRecordBytes, 0);
    grainmere::WriteUint64LE(bytes.data() + 8, diskBytes);
  } else {
    HostFile in;
    uint64_t size = 0;
    size_t got = 0;
    if (!HostFile::Open(source, HostFile::Mode::kRead, &in, &ioError) ||
        !in.Size(&size, &ioError)) {
      *error = ioError.text;
      return false;
    }
    bytes.resize(static_cast<size_t>(size));
    if (!in.ReadAt(0, bytes.data(), bytes.size(), &got, &ioError) || got != bytes.size()) {
      *error = ioError.text.empty() ? "cannot read " + source : ioError.text;
      return false;
    }
  }
  HostFile out;
  RemoveFile(*path, &ioError);
  if (!HostFile::Open(*path, HostFile::Mode::kCreateExclusive, &out, &ioError) ||
      !out.WriteAt(0, bytes.data(), bytes.size(), &ioError)) {
    *error = ioError.text;
    return false;
  }
  return true;
}

// Everything a backup sets up, undone on every path that does not commit.
class BackupRun {
 public:
  ~BackupRun() {
    if (handle != 0) manager->Close(handle, kCloseDiscard);
    if (batching) job.store()->AbortBatch();
    if (registered) manager->TwClearAssociatedFiles(key);
    if (!mapPath.empty()) {
      IoError ignored;
      RemoveFile(mapPath, &ignored);
    }
    DropCleanupPath(mapCleanupSlot);
  }

  JobStore job;
  IProtocolManager* manager = nullptr;
  uint32_t handle = 0;
  bool batching = false;
  bool registered = false;
  uint32_t key = 0;
  std::string mapPath;
  int mapCleanupSlot = -1;  // removes mapPath if a second signal ends the process
};

bool CheckInputs(const BackupOptions& options, std::string* name, uint64_t* vmdkBytes,
                 VmdkFacts* facts, std::string* error) {
  if (options.writeSize == 0 || options.writeSize > kMaxWriteSize) {
    *error = "the write size must be 1 byte to 256 MiB";
    return false;
  }
  if (options.useFilter && options.writeSize > kMaxFilterWriteSize) {
    *error = "the write size must be at most 1 MiB through the filter";
    return false;
  }
  // Opening a pipe for reading waits for a writer, which may never come; a
  // pipe, a socket or a device is no VMDK to back up.
  if (StatPath(options.vmdkPath) == PathKind::kOther) {
    *error = options.vmdkPath + " is not a regular file";
    return false;
  }
  HostFile vmdk;
  IoError ioError;
  uint8_t header[512] = {};
  size_t got = 0;
  if (!HostFile::Open(options.vmdkPath, HostFile::Mode::kRead, &vmdk, &ioError) ||
      !vmdk.Size(vmdkBytes, &ioError) || !vmdk.ReadAt(0, header, sizeof header, &got, &ioError)) {
    *error = ioError.text;
    return false;
  }
  std::string why;
  if (!ProbeHostedSparseVmdk(header, *vmdkBytes, facts, &why)) {
    *error = options.vmdkPath + " is not a hosted-sparse VMDK: " + why;
    return false;
  }
  *name = options.nameInStore.empty() ? BaseName(options.vmdkPath) : options.nameInStore;
  // The way out of a refused name: the VMDK's own file name can be
  // replaced with --name.
  const std::string wayOut = options.nameInStore.empty() ? "; --name gives it another" : "";
  std::string checked;
  WideString wide = grainmere::Utf8ToWide(*name);
  if (!CheckStoreName(wide.c_str(), &checked) || checked != *name) {
    *error = "\"" + *name + "\" cannot be a name in the store: " + NameRefusal(*name) + wayOut;
    return false;
  }
  if (options.useFilter && wide.size() > kMaxSideFileBaseUnits) {
    *error = "\"" + *name + "\" is too long for a VMDK kept through the filter: " +
             std::to_string(wide.size()) + " UTF-16 units, at most " +
             std::to_string(kMaxSideFileBaseUnits) + wayOut;
    return false;
  }
  // Snapshots of "<x>.vmdk.hdr" and "<x>.vmdk.img" are those of "<x>.vmdk":
  // a plain file of such a name would become the VMDK's latest snapshot.
  if (IsSideFileName(*name)) {
    *error = "\"" + *name + "\" cannot be a name in the store: it is a side file of " +
             SnapshotNameOf(*name);
    return false;
  }
  const std::string suffix = ".vmdk";
  if (options.useFilter &&
      (name->size() <= suffix.size() ||
       name->compare(name->size() - suffix.size(), suffix.size(), suffix) != 0)) {
    // The filter takes ".vmdk" in lower case only: "DISK.VMDK" is not one.
    std::string lower = *name;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool otherCase = lower.size() > suffix.size() &&
                           lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
    *error = "the name in the store must end in .vmdk for the filter to take it: " + *name +
             (otherCase ? " (the suffix is case-sensitive: --name " +
                              name->substr(0, name->size() - suffix.size()) + ".vmdk)"
                        : " (--name NAME.vmdk, or --no-filter to store it as a plain file)");
    return false;
  }
  if (!options.extentsMapPath.empty()) {
    uint64_t size = 0;
    const PathKind kind = StatPath(options.extentsMapPath);
    if (kind != PathKind::kFile || !FileSizeAt(options.extentsMapPath, &size, &ioError)) {
      *error = "cannot read the extents map " + options.extentsMapPath + ": " +
               (kind == PathKind::kMissing     ? std::string("no such file")
                : kind == PathKind::kDirectory ? std::string("it is a folder")
                : kind == PathKind::kOther     ? std::string("it is not a regular file")
                                               : ioError.text);
      return false;
    }
    if (size == 0 || size % kExtentRecordBytes != 0) {
      *error = options.extentsMapPath + " is not an extents map: its size " + std::to_string(size) +
               " is not a positive multiple of 24 bytes";
      return false;
    }
    HostFile map;
    if (!HostFile::Open(options.extentsMapPath, HostFile::Mode::kRead, &map, &ioError)) {
      *error = ioError.text;
      return false;
    }
  }
  return true;
}

bool PrepareStore(const BackupOptions& options, std::string* error) {
  ChunkerKind existing;
  Compression existingCompression;
  std::string why;
  if (CheckStoreFolder(options.storeDir, &existing, &why, &existingCompression)) {
    if (options.chunkerGiven && existing != options.createChunker) {
      *error = options.storeDir + " uses the " + ChunkerName(existing) + " chunker, not " +
               ChunkerName(options.createChunker);
      return false;
    }
    if (options.compressionGiven && existingCompression != options.createCompression) {
      *error = options.storeDir + " uses compression " + CompressionName(existingCompression) +
               ", not " + CompressionName(options.createCompression);
      return false;
    }
    return true;
  }
  if (StatPath(options.storeDir + "/" + kIndexFileName) == PathKind::kFile) {
    *error = why;  // a store of another format, or a damaged index
    return false;
  }
  PathKind kind = StatPath(options.storeDir);
  if (kind == PathKind::kDirectory) {
    std::vector<std::string> names;
    IoError ioError;
    if (!ListDirectoryNames(options.storeDir, &names, &ioError)) {
      *error = ioError.text;
      return false;
    }
    if (!names.empty()) {
      *error = NotAStoreText(options.storeDir);
      return false;
    }
  } else if (kind != PathKind::kMissing) {
    *error = NotAStoreText(options.storeDir);
    return false;
  }
  return CreateStoreFolder(options.storeDir, options.createChunker, error, kDefaultMinSegment,
                           options.createCompression);
}

// Registers the VMDK's name with a private copy of its extents map, so that
// the filter splits it and ends segments at the guest's extents.
bool RegisterExtentsMap(const BackupOptions& options, const WideString& wideName,
                        uint64_t capacityBytes, BackupRun* run, std::string* error) {
  if (!WritePrivateMap(options.storeDir, options.extentsMapPath, capacityBytes, &run->mapPath,
                       error))
    return false;
  run->mapCleanupSlot = AddCleanupPath(run->mapPath);
  std::vector<uint8_t> list =
      BuildAssociatedFileList({{kAssociatedVmdkName, wideName},
                               {kAssociatedExtentsMap, grainmere::Utf8ToWide(run->mapPath)}});
  run->key = nextKey++;
  run->manager->TwSetAssociatedFiles(run->key, list.data());
  run->registered = true;
  return true;
}

// Writes the whole VMDK through the manager in writes of the options' size,
// front to back, and closes it. Stops at a signal.
bool WriteVmdk(const BackupOptions& options, const std::string& name, const WideString& wideName,
               uint64_t vmdkBytes, BackupRun* run, std::string* error) {
  HostFile vmdk;
  IoError ioError;
  if (!HostFile::Open(options.vmdkPath, HostFile::Mode::kRead, &vmdk, &ioError)) {
    *error = ioError.text;
    return false;
  }
  uint32_t handle = 0;
  uint32_t result = run->manager->Create(wideName.c_str(), 0, 0, 0, 0, kOpenModeWrite, 0, 0, nullptr,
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

  std::vector<uint8_t> buffer(options.writeSize);
  uint64_t offset = 0;
  while (offset < vmdkBytes) {
    if (JobStopRequested()) {
      *error = kStoppedBySignal;
      return false;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), vmdkBytes - offset));
    size_t got = 0;
    if (!vmdk.ReadAt(offset, buffer.data(), want, &got, &ioError)) {
      *error = ioError.text;
      return false;
    }
    if (got != want) {
      *error = options.vmdkPath + " changed size while it was read";
      return false;
    }
    uint32_t written = 0;
    result = run->manager->Write(handle, static_cast<uint32_t>(offset),
                                 static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(got),
                                 buffer.data(), &written);
    if (result != 0 || written != got) {
      *error = "writing " + name + " at offset " + std::to_string(offset) + " failed: " +
               (result != 0 ? run->job.FailureText(result)
                            : "the store took " + std::to_string(written) + " bytes");
      return false;
    }
    offset += got;
    if (options.progress) options.progress(offset, vmdkBytes);
  }
  run->handle = 0;
  result = run->manager->Close(handle, 0);
  if (result != 0) {
    *error = "closing " + name + " failed: " + run->job.FailureText(result);
    return false;
  }
  return true;
}

// Whether the files about to be committed add up to the whole VMDK: its
// side files, or the plain file. The filter reports every failure it sees,
// but a host that dropped bytes without a word must not get a snapshot.
// *split tells which form was written.
bool ReceivedWholeVmdk(Store* store, const std::string& name, uint64_t vmdkBytes, bool* split,
                       std::string* error) {
  std::map<std::string, uint64_t> written;
  for (const Store::BatchFile& file : store->BatchFiles()) written[file.name] = file.size;
  auto sizeOf = [&](const std::string& form) {
    auto found = written.find(form);
    return found == written.end() ? 0 : found->second;
  };
  *split = written.count(name + ".hdr") != 0;
  uint64_t stored = *split ? sizeOf(name + ".hdr") + sizeOf(name + ".img") : sizeOf(name);
  size_t expectedFiles = *split ? 1 + written.count(name + ".img") : written.count(name);
  if (expectedFiles == 0 || written.size() != expectedFiles || stored != vmdkBytes) {
    *error = "the store received " + std::to_string(stored) + " of the " +
             std::to_string(vmdkBytes) + " bytes of " + name + "; nothing was kept";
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

// Adds a snapshot holding the files of the latest snapshot of `name` when
// the VMDK is as `source` says it was when that snapshot read it. *done
// tells whether it did; false with *error when the store fails. A snapshot
// that another backup of the name made meanwhile is no failure: the VMDK
// is then read.
bool BackUpUnchanged(Store* store, const std::string& name, const SnapshotSource& source,
                     uint64_t vmdkBytes, BackupReport* report, bool* done, std::string* error) {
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
  if (!store->RepeatSnapshot(latest, source, &snapshotId, &stale, error)) {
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
void RecordSettledSource(Store* store, const std::string& vmdkPath, const SnapshotSource& before,
                         int64_t readingFrom, int64_t snapshotId, BackupReport* report) {
  FileIdentity after;
  IoError ioError;
  const int64_t settledBy = readingFrom - kSettledNanoseconds;
  if (!IdentifyFile(vmdkPath, &after, &ioError) || after != before.file ||
      before.file.mtimeNs > settledBy || before.file.ctimeNs > settledBy)
    return;
  std::string why;
  report->sourceRecorded = store->RecordSource(snapshotId, before, &why);
  if (!report->sourceRecorded)
    report->warning = "the next backup of " + vmdkPath + " will read it again: " + why;
}

bool RunBackup(const BackupOptions& options, BackupReport* report, std::string* error) {
  // When the reading began, taken before the VMDK is looked at, so that a
  // write after the look carries a time no earlier than this; then the VMDK
  // as it is before any byte of it is read.
  const int64_t readingFrom = WallClockNanoseconds();
  SnapshotSource source;
  IoError identityError;
  const bool identified = IdentifyFile(options.vmdkPath, &source.file, &identityError);
  std::string name;
  uint64_t vmdkBytes = 0;
  VmdkFacts facts;
  if (!CheckInputs(options, &name, &vmdkBytes, &facts, error)) return false;
  if (!PrepareStore(options, error)) return false;

  BackupRun run;
  if (!run.job.Open(options.storeDir, options.useFilter, options.modulePath, error,
                    options.threads)) return false;
  run.manager = run.job.manager();
  Store* store = run.job.store();
  if (store->readOnly()) {
    *error = options.storeDir +
             " cannot be written (a read-only file system, no permission or a full disk)";
    return false;
  }
  source.form = StoredFormOf(options.useFilter, store->chunker());
  if (identified && !options.force) {
    bool done = false;
    if (!BackUpUnchanged(store, name, source, vmdkBytes, report, &done, error)) return false;
    if (done) return true;
  }
  WideString wideName = grainmere::Utf8ToWide(name);
  if (options.useFilter &&
      !RegisterExtentsMap(options, wideName, facts.capacitySectors * 512, &run, error))
    return false;

  store->BeginBatch();
  run.batching = true;
  StoreCounters before = store->Counters();
  // A backup that fails or is stopped from here commits no snapshot; the
  // pack bytes it appended stay for prune, and the report says how many.
  auto failedKeepingBytes = [&]() {
    report->newStoredBytes = store->Counters().newStoredBytes - before.newStoredBytes;
    return false;
  };
  auto started = std::chrono::steady_clock::now();
  if (!WriteVmdk(options, name, wideName, vmdkBytes, &run, error)) return failedKeepingBytes();
  if (run.registered) {
    run.registered = false;
    run.manager->TwClearAssociatedFiles(run.key);
  }
  bool split = false;
  if (!ReceivedWholeVmdk(store, name, vmdkBytes, &split, error)) return failedKeepingBytes();
  // The new snapshot holds just the form this backup wrote: the side files
  // or the plain file.
  run.batching = false;
  std::vector<int64_t> ids;
  if (!store->CommitBatch(&ids, error)) return failedKeepingBytes();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  StoreCounters after = store->Counters();
  report->name = name;
  report->bytes = vmdkBytes;
  report->segmentEnds = after.segmentEnds - before.segmentEnds;
  report->chunksNew = after.chunksNew - before.chunksNew;
  report->chunksExisting = after.chunksExisting - before.chunksExisting;
  report->newStoredBytes = after.newStoredBytes - before.newStoredBytes;
  report->seconds = seconds;
  report->splitByFilter = split;
  report->snapshotId = ids.empty() ? 0 : ids.back();
  report->bytesRead = vmdkBytes;
  if (identified && report->snapshotId != 0)
    RecordSettledSource(store, options.vmdkPath, source, readingFrom, report->snapshotId, report);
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
