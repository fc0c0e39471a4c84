// Hosts for the commit protocol's tests: each a toy index of its own (its
// cache) and a commit log over one shared backend, with the jobs a store
// runs reduced to what the protocol sees.
#ifndef GRAINMERE_TESTS_LEDGER_LEDGER_HOSTS_H_
#define GRAINMERE_TESTS_LEDGER_LEDGER_HOSTS_H_

#include <memory>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "ledger/commit_log.h"
#include "tests/ledger/toy_index.h"

namespace grainmere_ledger_test {

// A backup begun on one host: where the index stood, the chunks it found
// there and the pack it wrote for the rest. Commit() commits it.
struct BackupJob {
  grainmere_ledger::LedgerPosition began;
  std::vector<uint8_t> payload;
  grainmere_backends::Lease* lease = nullptr;
};

class Host {
 public:
  Host(grainmere_backends::Backend* backend, const std::string& name, uint64_t checkpointEvery = 256)
      : backend_(backend), name_(name), log_(backend, &index_, {name, checkpointEvery, 1000}) {}

  ToyIndex& index() { return index_; }
  grainmere_ledger::CommitLog& log() { return log_; }

  // Catches up and begins a backup of `name` using `chunks`: those the
  // index lacks go into a new pack, written now, as a backup writes its
  // packs before its commit.
  BackupJob BeginBackup(const std::string& name, const std::vector<std::string>& chunks);

  // Commits `job`. True with *number; false with *error.
  bool Commit(const BackupJob& job, uint64_t* number, grainmere_ledger::LedgerError* error);

  // BeginBackup and Commit at once; the record's number, 0 on failure.
  uint64_t Backup(const std::string& name, const std::vector<std::string>& chunks);

  // Forgets snapshot `id` and commits a prune that drops every pack no
  // snapshot uses, then deletes those packs. The prune record's number.
  uint64_t ForgetAndPrune(uint64_t id, grainmere_backends::Lease* lease = nullptr);

 private:
  grainmere_backends::Backend* backend_;
  std::string name_;
  int packs_ = 0;
  ToyIndex index_;
  grainmere_ledger::CommitLog log_;
};

// True when every chunk of every snapshot of `index` lies in a pack the
// backend holds; else false with the first missing one in *missing.
bool EveryChunkStored(grainmere_backends::Backend* backend, const ToyIndex& index, std::string* missing);

}  // namespace grainmere_ledger_test

#endif  // GRAINMERE_TESTS_LEDGER_LEDGER_HOSTS_H_
