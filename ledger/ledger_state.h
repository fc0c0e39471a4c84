// What a commit log applies records to: a host's index of the store (its
// cache), which keeps its position together with what the records made
// of it. The store's index implements it; tests implement small ones.
#ifndef GRAINMERE_LEDGER_LEDGER_STATE_H_
#define GRAINMERE_LEDGER_LEDGER_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ledger/commit_record.h"

namespace grainmere_ledger {

// A host's index. One thread at a time (the commit log that owns the job).
class LedgerState {
 public:
  virtual ~LedgerState() = default;

  // Where the index stands. Never fails.
  virtual LedgerPosition Position() const = 0;

  // Applies `record` (whose number is Position().applied + 1) and moves
  // the position to `after`, both or neither (one transaction of a cache).
  // True on success; false with *why when the payload cannot apply to the
  // index as it stands (damage, or a record of another version), and then
  // nothing changed.
  virtual bool Apply(const CommitRecord& record, const LedgerPosition& after, std::string* why) = 0;

  // Undoes a change that the index holds uncommitted while its record is
  // being put (see SqliteCache::HoldChanges), when that record did not
  // commit. The commit log calls it after every attempt; nothing when no
  // change is held. Never fails.
  virtual void DropHeld() {}

  // After the held change's record lost its number to `winner` (another
  // job's record, numbered Position().applied + 1): applies `winner`
  // beneath the held change, still uncommitted, and moves the position to
  // `after`, so that the held change's record can be put again under the
  // next number without the change being built again. *payload is the
  // held change's payload as its record carried it. True with *payload as
  // the change now reads (its snapshot ids moved past the winner's);
  // false with *why when the two changes meet (a row, a chunk name or a
  // snapshot name both wrote), and then nothing is held any more: the
  // change must be built again against the caught-up index. An index
  // that cannot rebase refuses every one.
  virtual bool Rebase(const CommitRecord& winner, const LedgerPosition& after, std::vector<uint8_t>* payload,
                      std::string* why) {
    (void)winner;
    (void)after;
    (void)payload;
    *why = "this index builds every change again";
    DropHeld();
    return false;
  }

  // The whole index, without its position, into *payload (replaced), for
  // a checkpoint. True on success; false with *why otherwise.
  virtual bool Save(std::vector<uint8_t>* payload, std::string* why) = 0;

  // Replaces the whole index with what Save gave at position `at`. True on
  // success; false with *why when the payload is not one, and then the
  // index is as it was.
  virtual bool Load(const LedgerPosition& at, const std::vector<uint8_t>& payload, std::string* why) = 0;
};

}  // namespace grainmere_ledger

#endif  // GRAINMERE_LEDGER_LEDGER_STATE_H_
