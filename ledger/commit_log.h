// The commit protocol of a store that many hosts write at once (see
// docs/distributed-store.md): catching a host's index up with the records
// in the store, and committing a change as the next record, put-if-absent,
// so that of two hosts racing for one number one wins and the other
// applies the winner's record and tries the next.
#ifndef GRAINMERE_LEDGER_COMMIT_LOG_H_
#define GRAINMERE_LEDGER_COMMIT_LOG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "ledger/commit_record.h"
#include "ledger/ledger_error.h"
#include "ledger/ledger_state.h"

namespace grainmere_ledger {

// Builds a change's payload against the index as it stands once caught
// up. True with *payload set; false with *why when the change no longer
// applies (the commit then refuses with kRefused).
using PayloadBuilder =
    std::function<bool(const LedgerState& state, std::vector<uint8_t>* payload, std::string* why)>;

// A change to commit.
struct Change {
  RecordKind kind = RecordKind::kSnapshot;
  LedgerPosition began;            // where the index stood when the job began reading it
  uint64_t snapshotsAdded = 0;     // how many snapshot ids the change takes
  // When set, read after each build instead of snapshotsAdded: how many
  // ids that build took (from the caught-up index's next snapshot id on).
  const uint64_t* snapshotsTaken = nullptr;
  PayloadBuilder build;            // the payload, rebuilt on every attempt
  grainmere_backends::Lease* lease = nullptr;  // checked at the engine before each put; may be null
};

// How a commit log behaves; the defaults are the store's.
struct CommitLogOptions {
  std::string host;                // this host's name, written into its records
  uint64_t checkpointEvery = 256;  // a checkpoint after every record whose number is a multiple
  uint32_t maxAttempts = 1000;     // races lost before a commit gives up (kBackend, kBusy)
};

// One host's view of a store's records, over `backend` and `state`, both
// of which must outlive it. One thread at a time; any number of commit
// logs (hosts) may use one store at once.
class CommitLog {
 public:
  CommitLog(grainmere_backends::Backend* backend, LedgerState* state, CommitLogOptions options);
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  // Brings the index up to the last record in the store: an empty index
  // (a new or deleted cache) first loads the newest checkpoint that reads
  // whole, then every later record is applied in number order. True on success; false with *error (kBackend, or
  // kDamaged naming the key) otherwise, with the index at the last record
  // it applied.
  bool CatchUp(LedgerError* error);

  // Commits `change` as the next record and applies it to the index. The
  // job must have begun at change.began and written every object the
  // change names. True with *number set to its record's number once the
  // record is acknowledged; false with *error otherwise, and then nothing
  // was committed (except with kUnknown, when the put's outcome could not
  // be read back). Refuses with kEpochChanged when a prune record landed
  // after change.began, and kLeaseLost when change.lease no longer holds.
  // A snapshot's change that loses its number to other snapshots' records
  // goes on over them (LedgerState::Rebase) and is put again as it is;
  // where the index cannot do that (the changes meet), it catches up and
  // builds the change again.
  bool Commit(const Change& change, uint64_t* number, LedgerError* error);

  // How many times this log's commits built their change, and how many
  // records their changes went on over without being built again.
  uint64_t builds() const { return builds_; }
  uint64_t rebases() const { return rebases_; }

  // Writes the checkpoint of the index as it stands, put-if-absent (one
  // that another host wrote first is left as it is). True on success;
  // false with *error otherwise. Commit calls it after a prune record and
  // every checkpointEvery records, and reports no failure of it: a missing
  // checkpoint only makes a new host replay more records.
  bool WriteCheckpoint(LedgerError* error);

  // Records and checkpoints whose payload is larger than `bytes` (an
  // engine's objects are at most 64 MiB) keep it in part objects of at
  // most `bytes` each, written and acknowledged before the record or
  // checkpoint that lists them (with their SHA-256), and never changed;
  // 32 MiB until called. A part that is missing or does not match is
  // damage of its record.
  void SetPartBytes(uint64_t bytes) { partBytes_ = bytes != 0 ? bytes : 1; }

 private:
  // Puts `payload` into parts under `prefix` and makes record->payload
  // their list (record->inParts set); the parts' keys into *keys. True on
  // success; false with *error, and then the parts put are deleted.
  bool PutParts(const char* prefix, const std::vector<uint8_t>& payload, CommitRecord* record,
                std::vector<std::string>* keys, LedgerError* error);
  // Replaces the list in record->payload with the bytes of its parts. True
  // on success; false with *error (kDamaged for a missing or damaged part,
  // kBackend when a read failed).
  bool ReadParts(const char* prefix, CommitRecord* record, LedgerError* error);
  void DeleteParts(const std::vector<std::string>& keys);
  bool LoadNewestCheckpoint(LedgerError* error);
  // True with *after the position past `record` when it is the record
  // that follows the index's; false with *error (kDamaged) otherwise.
  bool FollowsOn(const CommitRecord& record, LedgerPosition* after, LedgerError* error) const;
  bool ApplyRecord(const CommitRecord& record, LedgerError* error);
  // The record after the index's position, whole: true with *found false
  // when there is none yet; false with *error when it cannot be read or
  // is damaged.
  bool ReadNextRecord(CommitRecord* record, bool* found, LedgerError* error);
  // After a lost race: the change held in the index, whose payload is
  // *payload, goes on over every record committed since (all
  // snapshots'), *payload then its payload as it now reads. True when it
  // did; false when it could not, and then nothing is held or the caller
  // drops what is.
  bool RebaseHeld(RecordKind kind, std::vector<uint8_t>* payload);

  grainmere_backends::Backend* backend_;
  LedgerState* state_;
  CommitLogOptions options_;
  uint64_t partBytes_ = 32ull << 20;  // see SetPartBytes
  uint64_t builds_ = 0;
  uint64_t rebases_ = 0;
};

}  // namespace grainmere_ledger

#endif  // GRAINMERE_LEDGER_COMMIT_LOG_H_
