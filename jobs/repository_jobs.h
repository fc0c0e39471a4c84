// The store as a backup repository: listing a name's snapshots, forgetting
// snapshots, pruning what no snapshot uses, and checking the whole store.
//
// Every function reports failure as false with one line of text in *error
// (no trailing newline) and never throws.
#ifndef GRAINMERE_JOBS_REPOSITORY_JOBS_H_
#define GRAINMERE_JOBS_REPOSITORY_JOBS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/store_address.h"
#include "store/progress.h"
#include "store/store_index.h"
#include "store/store_reports.h"
#include "jobs/retention_rules.h"

namespace grainmere_host {

// The snapshots of `name` (as the filter shows it; a side file's name
// stands for its VMDK), oldest first. False
// when `store` is not a store or the name has no snapshot. Works on a
// store that cannot be written.
bool ListSnapshotsOf(const StoreAddress& store, const std::string& name,
                     std::vector<SnapshotInfo>* snapshots, std::string* error);

// Every snapshot of the store, oldest first (by id); none for an empty
// store. False when `store` is not a store or its index cannot be read.
// Works on a store that cannot be written.
bool ListAllSnapshots(const StoreAddress& store, std::vector<SnapshotInfo>* snapshots,
                      std::string* error);

// Which snapshots a forget removes: one by id, or those that no rule
// keeps (see retention_rules.h).
struct ForgetOptions {
  StoreAddress storeDir;   // the store (a folder, or an engine's address)
  std::string name;        // as the filter shows it; empty with allNames
  int64_t snapshotId = 0;  // not 0: this snapshot, and no rule
  uint64_t keepLast = 0;   // snapshotId 0: keep this many newest
  RetentionRules keep{};   // snapshotId 0: the other rules (its `last` is keepLast's)
  bool allNames = false;   // apply the rules to every name of the store
  bool dryRun = false;     // decide, and change nothing
};

// What a forget decided for one name.
struct ForgetPlan {
  std::string name;
  std::vector<SnapshotInfo> snapshots;        // the name's, oldest first
  std::vector<RetentionDecision> decisions;   // one per snapshot, same order
};

// Decides which snapshots to forget and, unless options.dryRun, removes
// them from the index, each name's in one transaction; their chunks stay
// until a prune. *plans gets one plan per name (every name with
// allNames, by their oldest snapshot). False, changing nothing, for an
// unknown name or snapshot id, no rule and no id, an id with allNames, or
// a store that cannot be written (a dry run needs only to read it). A
// failure after some names were done leaves those done and names the one
// that failed.
bool ForgetByRules(const ForgetOptions& options, std::vector<ForgetPlan>* plans,
                   std::string* error);

// ForgetByRules for one name (options.allNames false), with the ids of
// the snapshots forgotten in *forgotten.
bool ForgetSnapshotsOf(const ForgetOptions& options, std::vector<int64_t>* forgotten,
                       std::string* error);

// Reclaims the space of every chunk no snapshot references (chunks of
// forgotten snapshots, and what killed or failed backups left in packs),
// and stray files in tmp/. Packs that are mostly unused are rewritten:
// their used chunks, each read and checked, go into new packs, the index
// is committed to name the new places, and only then are the old packs
// deleted. Killed at any point, the store still restores every snapshot
// and a later prune finishes the work. Takes the store's lock for itself:
// false with a message saying so when another job has the store open.
// False, changing nothing that any snapshot needs, when a chunk to be
// copied is damaged.
bool PruneStore(const StoreAddress& store, const ProgressFn& progress, PruneReport* report,
                std::string* error);

// Checks the store: SQLite's integrity check of the index; every chunk row
// against its pack (present, the entry inside the pack and naming that
// chunk); every snapshot's files against their recipes (each chunk
// present, the sizes adding up, the recipe hash recorded). With readData
// also every chunk is read, decompressed and its hash verified, which
// verifies every file bound by its recipe hash; other files (and with
// options.contentHashes every file) have their content hashed through
// their recipes and compared with the hash recorded. True when the check
// ran (sound or not: see report->problems); false when it could not run.
// Each pack is read once, front to back. Damaged or missing chunks are
// recorded as damaged in the index, so that a later backup of the same
// data stores them again and every snapshot naming them reads the new copy;
// with options.repair the rows of damaged chunks no snapshot uses are
// removed. Works on a store that cannot be written (nothing is recorded
// then: report->damageNotRecorded).
bool CheckStore(const StoreAddress& store, const CheckOptions& options,
                const ProgressFn& progress, CheckReport* report, std::string* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_REPOSITORY_JOBS_H_
