// Where snapshots came from: recording a backup's source file, and a new
// snapshot that holds the files of the latest one when its source has not
// changed since.
#include <new>

#include "store/log_messages.h"
#include "store/store.h"

namespace grainmere_host {

bool Store::RecordSource(int64_t snapshotId, const SnapshotSource& source, std::string* error) {
  return LockedJob(true, error, [&] {
    if (index_->RecordSource(snapshotId, source, error)) return true;
    log_.Format(kLogWarning, kMsgSourceNotRecorded, static_cast<long long>(snapshotId),
                error->c_str());
    return false;
  });
}

bool Store::LatestSource(const std::string& name, SnapshotInfo* latest, SnapshotSource* source,
                         bool* found, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *found = false;
  if (shut_) {
    *error = "the store is closed";
    return false;
  }
  try {
    bool failed = false;
    if (!index_->LatestSnapshot(name, latest, &failed, error)) return !failed;
    if (!index_->SourceOf(latest->id, source, &failed, error)) return !failed;
    // Files whose list does not match its digest are not handed on: the
    // backup then reads its source and stores the files afresh.
    bool sound = false;
    if (!index_->SnapshotSound(*latest, &sound, error)) return false;
    *found = sound;
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool Store::RepeatSnapshot(const SnapshotInfo& from, const SnapshotSource& source, int64_t* newId,
                           bool* stale, std::string* error, const SnapshotOrigin* origin) {
  *newId = 0;
  *stale = false;
  return LockedJob(true, error, [&] {
    if (!index_->RepeatSnapshot(from.id, source, newId, stale, error, origin)) return false;
    if (*newId != 0) RecordCommit({*newId});
    log_.Format(kLogInfo, kMsgRepeated, static_cast<long long>(*newId), from.name.c_str(),
                static_cast<long long>(from.id));
    return true;
  });
}

}  // namespace grainmere_host
