// The store's side of its commit journal: made at a writable open, and a
// record appended after every commit that made snapshots.
#include "store/commit_journal.h"
#include "store/store.h"

namespace grainmere_host {

void Store::KeepCommitJournal(const std::string& path) {
  journalPath_ = path;
  if (readOnly_) return;
  IoError error;
  if (!EnsureCommitJournal(path, &error))
    log_.Format(kLogError, "the commit journal cannot be made: %s", error.text.c_str());
}

void Store::RecordCommit(const std::vector<int64_t>& made) {
  if (journalPath_.empty() || made.empty()) return;
  std::vector<JournalSnapshot> snapshots;
  for (int64_t id : made) {
    SnapshotInfo info;
    bool failed = false;
    std::string why;
    if (!index_->FindSnapshot(id, &info, &failed, &why)) {
      log_.Format(kLogError, "the commit of snapshot %lld is not in the commit journal: %s",
                  static_cast<long long>(id), why.c_str());
      return;
    }
    snapshots.push_back({id, info.name, info.digest});
  }
  uint64_t sequence = 0;
  IoError error;
  if (!AppendToCommitJournal(journalPath_, snapshots, &sequence, &error))
    log_.Format(kLogError, "the commit of snapshot %lld is not in the commit journal: %s",
                static_cast<long long>(made.front()), error.text.c_str());
}

}  // namespace grainmere_host
