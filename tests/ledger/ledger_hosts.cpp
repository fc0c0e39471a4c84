/*
 * Runs toy backups, forgets and prunes through a host's commit log and checks an index against the
 * packs in the backend. A backup has two steps: BeginBackup catches up, writes a pack for the
 * chunks the index lacks and fixes the payload, and Commit hands that payload to the log, so
 * another host's record can land in between. ForgetAndPrune commits two records in turn and
 * deletes packs after the second.
 */
#include "tests/ledger/ledger_hosts.h"

#include <set>

#include <gtest/gtest.h>

namespace grainmere_ledger_test {

using grainmere_backends::BackendError;
using grainmere_ledger::Change;
using grainmere_ledger::LedgerError;
using grainmere_ledger::LedgerState;
using grainmere_ledger::RecordKind;

BackupJob Host::BeginBackup(const std::string& name, const std::vector<std::string>& chunks) {
  LedgerError error;
  EXPECT_TRUE(log_.CatchUp(&error)) << error.text;
  BackupJob job;
  // Taken after the catch-up and before the index is searched, so it names the very state on which
  // the choice of fresh chunks rests.
  job.began = index_.Position();
  std::vector<std::string> fresh;
  for (const std::string& chunk : chunks) {
    if (index_.chunks.count(chunk) == 0) fresh.push_back(chunk);
  }
  // The number grows even when no pack is written, so one host does not reuse a key: the second
  // backup of host "a" gets packs/a-2.
  const std::string pack = "packs/" + name_ + "-" + std::to_string(++packs_);
  if (!fresh.empty()) {
    BackendError backendError;
    // The pack's content is just its own key, since EveryChunkStored asks whether a pack exists
    // and does not read it.
    EXPECT_TRUE(backend_->PutIfAbsent(pack, reinterpret_cast<const uint8_t*>(pack.data()), pack.size(),
                                      &backendError))
        << backendError.text;
  }
  job.payload = SnapshotPayload(name, chunks, fresh, pack);
  return job;
}

bool Host::Commit(const BackupJob& job, uint64_t* number, LedgerError* error) {
  Change change;
  change.kind = RecordKind::kSnapshot;
  change.began = job.began;
  change.snapshotsAdded = 1;
  change.lease = job.lease;
  const std::vector<uint8_t> payload = job.payload;
  // The payload is copied into the closure and handed over unchanged on each attempt. The state is
  // ignored, so chunks counted as present by BeginBackup are not chosen anew.
  change.build = [payload](const LedgerState&, std::vector<uint8_t>* out, std::string*) {
    *out = payload;
    return true;
  };
  return log_.Commit(change, number, error);
}

uint64_t Host::Backup(const std::string& name, const std::vector<std::string>& chunks) {
  uint64_t number = 0;
  LedgerError error;
  EXPECT_TRUE(Commit(BeginBackup(name, chunks), &number, &error)) << error.text;
  return number;
}

uint64_t Host::ForgetAndPrune(uint64_t id, grainmere_backends::Lease* lease) {
  LedgerError error;
  EXPECT_TRUE(log_.CatchUp(&error)) << error.text;
  uint64_t number = 0;
  Change forget;
  forget.kind = RecordKind::kForget;
  forget.began = index_.Position();
  forget.lease = lease;
  forget.build = [id](const LedgerState&, std::vector<uint8_t>* out, std::string*) {
    const std::string text = "forget " + std::to_string(id) + "\n";
    out->assign(text.begin(), text.end());
    return true;
  };
  EXPECT_TRUE(log_.Commit(forget, &number, &error)) << error.text;

  // Prune chooses what to drop from the index caught up to the record
  // before its own, on every attempt.
  std::set<std::string> dropped;
  Change prune;
  prune.kind = RecordKind::kPrune;
  prune.began = index_.Position();
  prune.lease = lease;
  prune.build = [&dropped](const LedgerState& state, std::vector<uint8_t>* out, std::string*) {
    // The cast holds because log_ was built over index_, a ToyIndex.
    const ToyIndex& index = static_cast<const ToyIndex&>(state);
    std::set<std::string> used;
    for (const auto& snapshot : index.snapshots) {
      for (const std::string& chunk : snapshot.second.chunks) used.insert(index.chunks.at(chunk));
    }
    // A later attempt must start empty: a pack left from an earlier one would fail the insert
    // below, get no drop line, and still be deleted at the end.
    dropped.clear();
    std::string text;
    for (const auto& chunk : index.chunks) {
      // Several chunks can share a pack, and the insert lets through one drop line for each. With
      // x and y in p1, z in p2 and only x used, p1 stays whole and p2 is dropped.
      if (used.count(chunk.second) == 0 && dropped.insert(chunk.second).second) {
        text += "drop " + chunk.second + "\n";
      }
    }
    out->assign(text.begin(), text.end());
    return true;
  };
  EXPECT_TRUE(log_.Commit(prune, &number, &error)) << error.text;
  // Deletion comes after the commit because the final choice of packs is known only then.
  for (const std::string& pack : dropped) {
    BackendError backendError;
    EXPECT_TRUE(backend_->Delete(pack, &backendError)) << backendError.text;
  }
  return number;
}

bool EveryChunkStored(grainmere_backends::Backend* backend, const ToyIndex& index, std::string* missing) {
  for (const auto& snapshot : index.snapshots) {
    for (const std::string& chunk : snapshot.second.chunks) {
      const auto found = index.chunks.find(chunk);
      uint64_t size = 0;
      BackendError error;
      if (found == index.chunks.end() || !backend->Stat(found->second, &size, &error)) {
        *missing = chunk + " of " + snapshot.second.name;
        return false;
      }
    }
  }
  return true;
}

}  // namespace grainmere_ledger_test
