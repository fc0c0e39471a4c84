// The repository jobs over one store each: snapshots, forget, prune, check.
#include "jobs/repository_jobs.h"

#include <algorithm>
#include <new>

#include "jobs/job_support.h"
#include "store/snapshot_names.h"
#include "store/store.h"
#include "system/host_file.h"

namespace grainmere_host {
namespace {

std::unique_ptr<Store> OpenForJob(const std::string& storeDir, StoreAccess access,
                                  std::string* error) {
  if (!IsStoreFolder(storeDir, nullptr)) {
    // A store of another format, or one whose index is damaged, says so.
    if (StatPath(storeDir + "/" + kIndexFileName) == PathKind::kFile &&
        !CheckStoreFolder(storeDir, nullptr, error))
      return nullptr;
    *error = NotAStoreText(storeDir);
    return nullptr;
  }
  StoreOptions options;
  options.stderrLevel = JobLogLevel();
  options.access = access;
  return Store::Open(storeDir, options, error);
}

}  // namespace

bool ListSnapshotsOf(const std::string& storeDir, const std::string& name,
                     std::vector<SnapshotInfo>* snapshots, std::string* error) {
  snapshots->clear();
  error->clear();
  try {
    // The store lists every name's snapshots for an empty one.
    if (name.empty()) {
      *error = "\"\" cannot be a name in the store";
      return false;
    }
    std::unique_ptr<Store> store = OpenForJob(storeDir, StoreAccess::kReadOnly, error);
    // A side file's name stands for its VMDK.
    if (!store || !store->ListSnapshots(SnapshotNameOf(name), snapshots, error)) return false;
    if (snapshots->empty()) {
      *error = "no snapshots of " + name + " in " + storeDir;
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool ForgetSnapshotsOf(const ForgetOptions& options, std::vector<int64_t>* forgotten,
                       std::string* error) {
  forgotten->clear();
  error->clear();
  try {
    if (options.snapshotId == 0 && options.keepLast == 0) {
      *error = "keep at least 1 snapshot; forget the last one by its id";
      return false;
    }
    // A side file's snapshots are its VMDK's: forgetting through its name
    // would forget the whole disk's.
    *error = SideFileNameRefusal(options.name, "forget");
    if (!error->empty()) return false;
    std::unique_ptr<Store> store = OpenForJob(options.storeDir, StoreAccess::kAuto, error);
    if (!store) return false;
    if (store->readOnly()) {
      *error = options.storeDir +
               " cannot be written (a read-only file system, no permission or a full disk)";
      return false;
    }
    const std::string name = SnapshotNameOf(options.name);  // a side file: its VMDK
    std::vector<SnapshotInfo> snapshots;
    if (!store->ListSnapshots(name, &snapshots, error)) return false;
    if (snapshots.empty()) {
      *error = "no snapshots of " + options.name + " in " + options.storeDir;
      return false;
    }
    std::vector<int64_t> ids;
    if (options.snapshotId != 0) {
      ids.push_back(options.snapshotId);
    } else if (snapshots.size() > options.keepLast) {
      for (size_t i = 0; i + options.keepLast < snapshots.size(); ++i)
        ids.push_back(snapshots[i].id);
    }
    if (!ids.empty() && !store->ForgetSnapshots(name, ids, error)) return false;
    *forgotten = ids;
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool PruneStore(const std::string& storeDir, const ProgressFn& progress, PruneReport* report,
                std::string* error) {
  *report = PruneReport();
  error->clear();
  try {
    std::unique_ptr<Store> store = OpenForJob(storeDir, StoreAccess::kExclusive, error);
    if (!store) return false;
    return store->Prune(progress, report, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool CheckStore(const std::string& storeDir, bool readData, const ProgressFn& progress,
                CheckReport* report, std::string* error) {
  *report = CheckReport();
  error->clear();
  try {
    std::unique_ptr<Store> store = OpenForJob(storeDir, StoreAccess::kReadOnly, error);
    if (!store) return false;
    return store->Check(readData, progress, report, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

}  // namespace grainmere_host
