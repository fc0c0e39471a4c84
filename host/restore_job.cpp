// Reading a file back out of a store, through the filter or not.
#include <new>
#include <vector>

#include "host/backup_job.h"
#include "host/job_support.h"
#include "host/name_rules.h"
#include "host/platform/host_file.h"
#include "host/platform/output_file.h"
#include "host/snapshot_names.h"
#include "platform/utf8.h"

namespace grainmere_host {
namespace {

constexpr uint32_t kOpenRead = 1;
constexpr uint32_t kReadBytes = 1u << 20;

// Checks the folder and the name first, then pins a snapshot, opens the file through the manager
// and copies it out in blocks. *bytes and *snapshotId are set only when the output was finished,
// so a failed run leaves both untouched.
bool RunRestore(const RestoreOptions& options, uint64_t* bytes, int64_t* snapshotId,
                std::string* error) {
  const std::string& storeDir = options.storeDir;
  const std::string& name = options.name;
  const std::string& outPath = options.outPath;
  const ProgressFn& progress = options.progress;
  if (!IsStoreFolder(storeDir, nullptr)) {
    // A store of another format, or one whose index is damaged, says so.
    if (StatPath(storeDir + "/" + kIndexFileName) == PathKind::kFile &&
        !CheckStoreFolder(storeDir, nullptr, error))
      return false;
    *error = NotAStoreText(storeDir);
    return false;
  }
  WideString wideName = grainmere::Utf8ToWide(name);
  std::string checked;
  // The name has to come through CheckStoreName unchanged. One that the check would alter is
  // refused, not looked up under a different spelling.
  if (!CheckStoreName(wideName.c_str(), &checked) || checked != name) {
    *error = "\"" + name + "\" cannot be a name in the store";
    return false;
  }
  JobStore job;
  if (!job.Open(storeDir, options.useFilter, options.modulePath, error, options.threads))
    return false;
  IProtocolManager* manager = job.manager();
  // Every file of the name is read from this one snapshot, whatever
  // backups commit meanwhile.
  SnapshotInfo snapshot;
  if (!job.store()->SelectSnapshot(SnapshotNameOf(name), options.snapshotId, &snapshot, error))
    return false;

  uint32_t handle = 0;
  FileInfoRecord record;
  uint32_t result = manager->Create(wideName.c_str(), 0, 0, 0, 0, kOpenRead, 0, 0, nullptr, &handle,
                                    nullptr, &record);
  if (result == gm_result::kFileNotFound) {
    *error = "no file " + name + " in " + storeDir;
    return false;
  }
  if (result != 0) {
    *error = "cannot open " + name + ": " + job.FailureText(result);
    return false;
  }
  uint64_t size = record.Size();
  // The whole snapshot is restored: it must read as the size it was
  // committed with (a lost side file would otherwise read as a short VMDK).
  if (name == SnapshotNameOf(name) && size != snapshot.size) {
    // No output has been opened yet, so the handle is all there is to release here.
    manager->Close(handle, 0);
    *error = "snapshot " + std::to_string(snapshot.id) + " of " + name +
             " is damaged in the store: it was committed with " + std::to_string(snapshot.size) +
             " bytes but reads as " + std::to_string(size) +
             "; nothing was restored (grainmere check tells what is affected)";
    return false;
  }

  // A regular output appears under its name only when it is complete; a
  // pipe, a device or standard output is written in place.
  IoError ioError;
  OutputFile out;
  // A failed open does not return at once: ok skips the copy loop, and control still reaches the
  // Close and Discard below.
  bool ok = out.Open(outPath, storeDir, &ioError);
  if (!ok) *error = ioError.text;
  std::vector<uint8_t> buffer(kReadBytes);
  uint64_t offset = 0;
  // The loop ends with ok still true in one case, a read of zero bytes; each other way out has set
  // *error.
  while (ok) {
    if (JobStopRequested()) {
      *error = kStoppedBySignal;
      ok = false;
      break;
    }
    uint32_t count = 0;
    // Read takes the offset as two 32-bit halves, low half first. Offset 5368709120 (5 GiB) goes
    // in as low 1073741824 and high 1.
    result = manager->Read(handle, static_cast<uint32_t>(offset),
                           static_cast<uint32_t>(offset >> 32), kReadBytes, buffer.data(), &count);
    if (result == gm_result::kCrcError) {
      *error = "snapshot " + std::to_string(snapshot.id) + " of " + name +
               " is damaged in the store at offset " + std::to_string(offset) + ": " +
               job.FailureText(result) +
               "; nothing was restored (grainmere check --read-data tells what is affected)";
      ok = false;
      break;
    }
    if (result != 0) {
      *error = "reading " + name + " at offset " + std::to_string(offset) +
               " failed: " + job.FailureText(result);
      ok = false;
      break;
    }
    // Only a count of zero means the end. A short read is written as it is, and the next read
    // starts right after it.
    if (count == 0) break;
    // A stop request may arrive while the write is under way, so a failed write is reported as the
    // stop when one is pending.
    if (!out.Write(buffer.data(), count, &ioError)) {
      *error = JobStopRequested() ? std::string(kStoppedBySignal) : ioError.text;
      ok = false;
      break;
    }
    offset += count;
    if (progress) progress(offset, size);
  }
  manager->Close(handle, 0);
  // Catches a file that ended before its recorded size or ran past it, before Finish can complete
  // the output.
  if (ok && offset != size) {
    *error = name + " read back " + std::to_string(offset) + " bytes, but its size is " +
             std::to_string(size);
    ok = false;
  }
  if (ok && !out.Finish(&ioError)) {
    *error = ioError.text;
    ok = false;
  }
  if (!ok) {
    // Each failure from the opening of the output onwards ends here, after the store handle was
    // closed.
    out.Discard();
    return false;
  }
  if (bytes != nullptr) *bytes = offset;
  if (snapshotId != nullptr) *snapshotId = snapshot.id;
  return true;
}

}  // namespace

// Clears the results before anything can fail, so the caller never sees values from an earlier
// call. Running out of memory becomes an ordinary error text; other exceptions pass through.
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

// Takes the main options as separate arguments. The remaining fields of RestoreOptions keep their
// defaults, and the id of the snapshot used is not reported.
bool RestoreFile(const std::string& storeDir, const std::string& name, const std::string& outPath,
                 bool useFilter, const std::string& modulePath, const ProgressFn& progress,
                 uint64_t* bytes, std::string* error) {
  RestoreOptions options;
  options.storeDir = storeDir;
  options.name = name;
  options.outPath = outPath;
  options.useFilter = useFilter;
  options.modulePath = modulePath;
  options.progress = progress;
  return RestoreSnapshot(options, bytes, nullptr, error);
}

}  // namespace grainmere_host
