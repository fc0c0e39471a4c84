// The repository jobs over one store each: snapshots, forget, prune, check.
#include "jobs/repository_jobs.h"

#include <algorithm>
#include <new>

#include "jobs/job_support.h"
#include "store/name_rules.h"
#include "store/snapshot_names.h"
#include "store/store.h"
#include "platform/host/host_file.h"

namespace grainmere_host {
namespace {

// Null with *error when the store cannot be opened. The jobs call it inside their try blocks, so
// running out of memory while opening becomes a message too.
std::unique_ptr<Store> OpenForJob(const StoreAddress& store, StoreAccess access,
                                  std::string* error) {
  StoreOptions options;
  options.stderrLevel = JobLogLevel();
  options.access = access;
  return OpenStoreAt(store, options, error);
}

}  // namespace

bool ListSnapshotsOf(const StoreAddress& storeAt, const std::string& name,
                     std::vector<SnapshotInfo>* snapshots, std::string* error) {
  snapshots->clear();
  error->clear();
  try {
    // The store lists every name's snapshots for an empty one.
    if (name.empty()) {
      *error = "\"\" cannot be a name in the store: " + NameRefusal(name);
      return false;
    }
    std::unique_ptr<Store> store = OpenForJob(storeAt, StoreAccess::kReadOnly, error);
    // A side file's name stands for its VMDK.
    if (!store || !store->ListSnapshots(SnapshotNameOf(name), snapshots, error)) return false;
    // A name without snapshots is a failure here, whereas ListAllSnapshots returns true with an
    // empty list.
    if (snapshots->empty()) {
      *error = "no snapshots of " + name + " in " + storeAt.text;
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool ListAllSnapshots(const StoreAddress& storeAt, std::vector<SnapshotInfo>* snapshots,
                      std::string* error) {
  snapshots->clear();
  error->clear();
  try {
    std::unique_ptr<Store> store = OpenForJob(storeAt, StoreAccess::kReadOnly, error);
    // The store lists every name's snapshots for an empty name.
    return store && store->ListSnapshots(std::string(), snapshots, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

// Works in two passes: first a plan is decided for each name, then the plans are carried out. An
// error while deciding therefore leaves the store's snapshots as they were, though *plans may
// already be partly filled.
bool ForgetByRules(const ForgetOptions& options, std::vector<ForgetPlan>* plans,
                   std::string* error) {
  plans->clear();
  error->clear();
  try {
    RetentionRules rules = options.keep;
    // keepLast replaces whatever `last` the caller put in options.keep, so the check below sees
    // the value that will really apply.
    rules.last = options.keepLast;
    if (options.snapshotId == 0 && !rules.Any()) {
      *error = "keep at least 1 snapshot; forget the last one by its id";
      return false;
    }
    if (options.snapshotId != 0 && options.allNames) {
      *error = "a snapshot id names one snapshot of one name, not of every name";
      return false;
    }
    // A side file's snapshots are its VMDK's: forgetting through its name
    // would forget the whole disk's.
    if (!options.allNames) {
      *error = SideFileNameRefusal(options.name, "forget");
      if (!error->empty()) return false;
    }
    std::unique_ptr<Store> store = OpenForJob(
        options.storeDir, options.dryRun ? StoreAccess::kReadOnly : StoreAccess::kAuto, error);
    if (!store) return false;
    // kAuto can yield a store opened read-only, so this is checked before any deciding; a dry run
    // asked for read-only access itself and passes.
    if (!options.dryRun && store->readOnly()) {
      *error = options.storeDir.text +
               " cannot be written (a read-only file system, no permission or a full disk)";
      return false;
    }
    std::vector<SnapshotInfo> snapshots;
    const std::string name = SnapshotNameOf(options.name);  // a side file: its VMDK
    if (!store->ListSnapshots(options.allNames ? std::string() : name, &snapshots, error))
      return false;
    // With allNames an empty store is no error: there are no plans, both loops do nothing and the
    // result is true.
    if (snapshots.empty() && !options.allNames) {
      *error = "no snapshots of " + options.name + " in " + options.storeDir.text;
      return false;
    }
    // One plan per name, in the order of each name's oldest snapshot.
    for (const SnapshotInfo& snapshot : snapshots) {
      auto plan = std::find_if(plans->begin(), plans->end(),
                               [&](const ForgetPlan& p) { return p.name == snapshot.name; });
      if (plan == plans->end()) {
        plans->push_back(ForgetPlan());
        plans->back().name = snapshot.name;
        // push_back may move the vector's elements, which invalidates the iterator from find_if,
        // so it is taken again from the new end.
        plan = plans->end() - 1;
      }
      plan->snapshots.push_back(snapshot);
    }
    for (ForgetPlan& plan : *plans) {
      // With an id, everything but that snapshot is kept: for snapshots 3, 5 and 8 and snapshotId
      // 5 the decisions are keep, forget, keep. The retention rules are not consulted, even if
      // some are set.
      if (options.snapshotId != 0) {
        bool found = false;
        for (const SnapshotInfo& snapshot : plan.snapshots) {
          RetentionDecision decision;
          decision.id = snapshot.id;
          decision.keep = snapshot.id != options.snapshotId;
          found = found || !decision.keep;
          plan.decisions.push_back(decision);
        }
        // An id that belongs to another name ends up here as well, because the plan holds only
        // this name's snapshots.
        if (!found) {
          *error = plan.name + " has no snapshot " + std::to_string(options.snapshotId);
          return false;
        }
        continue;
      }
      std::vector<SnapshotTime> times;
      for (const SnapshotInfo& snapshot : plan.snapshots)
        times.push_back(SnapshotTime{snapshot.id, snapshot.time});
      plan.decisions = ApplyRetention(times, rules);
    }
    // The caller gets the same plans as from a real run; only the removal below is left out.
    if (options.dryRun) return true;
    for (const ForgetPlan& plan : *plans) {
      std::vector<int64_t> ids;
      for (const RetentionDecision& decision : plan.decisions)
        if (!decision.keep) ids.push_back(decision.id);
      // A name that loses nothing is skipped. Each name is a separate call, so if the second of
      // three fails, the first one's snapshots are already gone and the third's are untouched.
      if (!ids.empty() && !store->ForgetSnapshots(plan.name, ids, error)) {
        // The name is put in front only when there are several plans; with one, the caller already
        // knows which name was meant.
        if (plans->size() > 1) *error = plan.name + ": " + *error;
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

// Runs ForgetByRules with allNames switched off in a copy of the options, then collects the ids
// decided against. With dryRun these are the snapshots that would be forgotten, not ones that
// were. On failure *forgotten stays empty.
bool ForgetSnapshotsOf(const ForgetOptions& options, std::vector<int64_t>* forgotten,
                       std::string* error) {
  forgotten->clear();
  ForgetOptions one = options;
  one.allNames = false;
  std::vector<ForgetPlan> plans;
  if (!ForgetByRules(one, &plans, error)) return false;
  for (const ForgetPlan& plan : plans)
    for (const RetentionDecision& decision : plan.decisions)
      if (!decision.keep) forgotten->push_back(decision.id);
  return true;
}

bool PruneStore(const StoreAddress& storeAt, const ProgressFn& progress, PruneReport* report,
                std::string* error) {
  *report = PruneReport();
  error->clear();
  try {
    // Exclusive, because pruning moves and deletes packs that another job with the store open
    // could be reading or adding to.
    std::unique_ptr<Store> store = OpenForJob(storeAt, StoreAccess::kExclusive, error);
    if (!store) return false;
    return store->Prune(progress, report, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool CheckStore(const StoreAddress& storeAt, const CheckOptions& options,
                const ProgressFn& progress, CheckReport* report, std::string* error) {
  *report = CheckReport();
  error->clear();
  try {
    // Written where it can be, to record the damage it finds.
    std::unique_ptr<Store> store = OpenForJob(storeAt, StoreAccess::kAuto, error);
    if (!store) return false;
    // True means that the check ran to its end, not that the store is sound; the damage found is
    // in *report.
    return store->Check(options, progress, report, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

}  // namespace grainmere_host
