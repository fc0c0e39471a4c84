// Reading a file back out of a store, through the filter or not: one
// file, or every file of a VMDK kept as several.
#include "jobs/restore_job.h"

#include <cstdint>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "jobs/piece_writer.h"
#include "jobs/job_support.h"
#include "store/name_rules.h"
#include "platform/host/host_file.h"
#include "platform/host/output_file.h"
#include "platform/host/read_ahead.h"
#include "store/snapshot_names.h"
#include "store/store_index.h"
#include "platform/utf8.h"
#include "protocol/protocol_codes.h"

namespace grainmere_host {
namespace {

// A folder store's index up to this size is read into the page cache
// ahead of the restore's lookups: the recipe's rows lie all over it, and
// read page by page as the lookups come to them a cold index costs the
// restore more than reading it whole in the background does.
constexpr uint64_t kIndexReadAheadBytes = 256ull << 20;

// One file of a restore: its name in the store (as the filter shows it)
// and where it goes.
struct RestorePart {
  std::string name;
  std::string outPath;
  std::unique_ptr<OutputFile> out;
  uint64_t bytes = 0;  // written
};

// "DIR/" of `path`, empty for a path without a folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The files to restore for `name` from snapshot `snapshot`: the name
// itself, then, for a VMDK of several files, each extent kept beside it
// ("<name>:<extent>") into the output's folder under its own name, as the
// descriptor names it.
bool PlanRestore(Store* store, const RestoreOptions& options, const SnapshotInfo& snapshot,
                 std::vector<RestorePart>* parts, std::string* error) {
  parts->emplace_back();
  parts->back().name = options.name;
  parts->back().outPath = options.outPath;
  if (options.name != SnapshotNameOf(options.name)) return true;  // one file of the disk
  std::vector<StoredFile> files;
  if (!store->SnapshotFiles(snapshot.id, &files, error)) return false;
  std::set<std::string> extents;
  for (const StoredFile& file : files) {
    std::string extent = ExtentNameOf(file.name);
    if (!extent.empty()) extents.insert(extent);
  }
  if (extents.empty()) return true;
  PathKind kind = options.outPath == "-" ? PathKind::kOther : StatPath(options.outPath);
  if (kind != PathKind::kFile && kind != PathKind::kMissing) {
    *error = options.name + " is a VMDK of " + std::to_string(extents.size() + 1) +
             " files (a descriptor and its extents): restore it to a file in a folder, " +
             "-o DIR/" + options.name;
    return false;
  }
  for (const std::string& extent : extents) {
    RestorePart part;
    part.name = options.name + ":" + extent;
    part.outPath = FolderOf(options.outPath) + extent;
    if (part.outPath == options.outPath) {
      *error = "the descriptor of " + options.name + " cannot be restored to " +
               options.outPath + ", the name of one of its extents";
      return false;
    }
    parts->push_back(std::move(part));
  }
  return true;
}

// Reads `part.name` through `manager` into its output, opened here and
// left unfinished. *done counts the bytes of the restore so far, out of
// `total` (0: the file's own size), for the progress.
bool RestoreOneFile(JobStore* job, IProtocolManager* manager, const RestoreOptions& options,
                    const SnapshotInfo& snapshot, uint64_t total, uint64_t* done,
                    RestorePart* part, uint64_t* size, std::string* error) {
  const std::string& name = part->name;
  WideString wideName = grainmere::Utf8ToWide(name);
  uint32_t handle = 0;
  FileInfoRecord record;
  uint32_t result = manager->Create(wideName.c_str(), 0, 0, 0, 0, kOpenModeRead, 0, 0, nullptr,
                                    &handle, nullptr, &record);
  if (result == gm_result::kFileNotFound) {
    *error = "no file " + name + " in " + options.storeDir.text;
    return false;
  }
  if (result != 0) {
    *error = "cannot open " + name + ": " + job->FailureText(result);
    return false;
  }
  *size = record.Size();

  // A regular output appears under its name only when it is complete; a
  // pipe, a device or standard output is written in place.
  IoError ioError;
  part->out.reset(new OutputFile());
  OutputFile& out = *part->out;
  // Nothing is restored into the folder the store keeps on this machine
  // (a folder store, or an engine store's cache).
  bool ok = out.Open(part->outPath, job->store()->dir(), &ioError);
  if (!ok) *error = ioError.text;
  // Room for the whole file at once, so that its writes run side by side
  // (and a disk without room says so before anything is read).
  if (ok && !out.Reserve(*size, &ioError)) {
    *error = ioError.text;
    ok = false;
  }
  // A pipe's write waits for its reader, as long as that takes; a stop
  // signal ends the wait only on the thread it reaches, the restoring one.
  // So only a replaced file is written on threads of their own.
  const bool replaced = ok && out.kind() == OutputFile::Kind::kReplaced;
  PieceWriter writer(&out, replaced ? kPieceWriters : 0);
  uint64_t offset = 0;
  while (ok) {
    if (JobStopRequested()) {
      *error = kStoppedBySignal;
      ok = false;
      break;
    }
    uint8_t* buffer = writer.Next(&ioError);
    if (buffer == nullptr) {
      *error = JobStopRequested() ? std::string(kStoppedBySignal) : ioError.text;
      ok = false;
      break;
    }
    uint32_t count = 0;
    result = manager->Read(handle, static_cast<uint32_t>(offset),
                           static_cast<uint32_t>(offset >> 32), kPieceBytes, buffer, &count);
    if (result == gm_result::kCrcError) {
      *error = "snapshot " + std::to_string(snapshot.id) + " of " + options.name +
               " is damaged in the store at offset " + std::to_string(offset) +
               (name != options.name ? " of " + name : std::string()) + ": " +
               job->FailureText(result) +
               "; nothing was restored (grainmere check --read-data tells what is affected)";
      ok = false;
      break;
    }
    if (result != 0) {
      *error = "reading " + name + " at offset " + std::to_string(offset) +
               " failed: " + job->FailureText(result);
      ok = false;
      break;
    }
    if (count == 0) break;
    if (!writer.Hand(count, &ioError)) {
      *error = JobStopRequested() ? std::string(kStoppedBySignal) : ioError.text;
      ok = false;
      break;
    }
    offset += count;
    *done += count;
    if (options.progress) options.progress(*done, total != 0 ? total : *size);
  }
  manager->Close(handle, 0);
  if (ok && !writer.Drain(&ioError)) {
    *error = JobStopRequested() ? std::string(kStoppedBySignal) : ioError.text;
    ok = false;
  }
  writer.Stop();
  if (ok && offset != *size) {
    *error = name + " read back " + std::to_string(offset) + " bytes, but its size is " +
             std::to_string(*size);
    ok = false;
  }
  part->bytes = offset;
  return ok;
}

bool RunRestore(const RestoreOptions& options, uint64_t* bytes, int64_t* snapshotId,
                std::string* error) {
  const std::string& name = options.name;
  if (!CheckStoreAddress(options.storeDir, error)) return false;
  if (IsFolderAddress(options.storeDir))
    ReadAheadFile(options.storeDir.text + "/" + kIndexFileName, kIndexReadAheadBytes);
  // Through the filter a VMDK is one file under its own name; a side file
  // alone is restored only as the store holds it (--no-filter).
  if (options.useFilter) {
    *error = SideFileNameRefusal(name, "restore");
    if (!error->empty()) return false;
  }
  WideString wideName = grainmere::Utf8ToWide(name);
  std::string checked;
  if (!CheckStoreName(wideName.c_str(), &checked) || checked != name) {
    *error = "\"" + name + "\" cannot be a name in the store: " + NameRefusal(name);
    return false;
  }
  JobStore job;
  if (!job.Open(options.storeDir, options.useFilter, options.modulePath, error, options.threads))
    return false;
  IProtocolManager* manager = job.manager();
  // Every file of the name is read from this one snapshot, whatever
  // backups commit meanwhile.
  SnapshotInfo snapshot;
  if (!job.store()->SelectSnapshot(SnapshotNameOf(name), options.snapshotId, &snapshot, error))
    return false;
  std::vector<RestorePart> parts;
  if (!PlanRestore(job.store(), options, snapshot, &parts, error)) return false;

  // The whole snapshot is restored: it must read as the size it was
  // committed with (a lost side file would otherwise read as a short VMDK).
  const bool whole = name == SnapshotNameOf(name);
  uint64_t done = 0;
  uint64_t sizes = 0;
  bool ok = true;
  for (RestorePart& part : parts) {
    uint64_t size = 0;
    ok = RestoreOneFile(&job, manager, options, snapshot, whole ? snapshot.size : 0, &done, &part,
                        &size, error);
    sizes += size;
    if (!ok) break;
  }
  if (ok && whole && sizes != snapshot.size) {
    *error = "snapshot " + std::to_string(snapshot.id) + " of " + name +
             " is damaged in the store: it was committed with " + std::to_string(snapshot.size) +
             " bytes but reads as " + std::to_string(sizes) +
             "; nothing was restored (grainmere check tells what is affected)";
    ok = false;
  }
  // Every file is complete before any appears under its name: the
  // extents first, the descriptor that names them last.
  IoError ioError;
  for (size_t i = parts.size(); ok && i-- > 0;) {
    if (!parts[i].out->Finish(&ioError)) {
      *error = ioError.text;
      ok = false;
    }
  }
  if (!ok) {
    for (RestorePart& part : parts) {
      if (part.out) part.out->Discard();
    }
    return false;
  }
  if (bytes != nullptr) *bytes = done;
  if (snapshotId != nullptr) *snapshotId = snapshot.id;
  return true;
}

}  // namespace

bool RestoreSnapshot(const RestoreOptions& options, uint64_t* bytes, int64_t* snapshotId,
                     std::string* error) {
  error->clear();
  if (bytes != nullptr) *bytes = 0;
  if (snapshotId != nullptr) *snapshotId = 0;
  try {
    return RunRestore(options, bytes, snapshotId, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool RestoreFile(const StoreAddress& store, const std::string& name, const std::string& outPath,
                 bool useFilter, const std::string& modulePath, const ProgressFn& progress,
                 uint64_t* bytes, std::string* error) {
  RestoreOptions options;
  options.storeDir = store;
  options.name = name;
  options.outPath = outPath;
  options.useFilter = useFilter;
  options.modulePath = modulePath;
  options.progress = progress;
  return RestoreSnapshot(options, bytes, nullptr, error);
}

}  // namespace grainmere_host
