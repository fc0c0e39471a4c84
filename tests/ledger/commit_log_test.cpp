// The commit protocol between hosts: racing commits, catch-up, ids that
// are never reused, dedup across hosts, prune against a running backup, a
// paused host whose lease lapsed, and an index rebuilt from the store.
#include "ledger/commit_log.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/faulty_backend.h"
#include "backends/memory_backend.h"
#include "ledger/commit_record.h"
#include "tests/ledger/ledger_hosts.h"

namespace grainmere_ledger_test {
namespace {

using grainmere_backends::Backend;
using grainmere_backends::BackendError;
using grainmere_backends::BackendErrorKind;
using grainmere_backends::Lease;
using grainmere_backends::LockMode;
using grainmere_backends::ManualClock;
using grainmere_backends::NewMemoryBackend;
using grainmere_ledger::LedgerError;
using grainmere_ledger::LedgerErrorKind;
using grainmere_ledger::RecordKey;

// Names go into a set, so several snapshots of one disk count once: two backups of one.vmdk give a
// single entry. Where the number of snapshots matters, read index.snapshots instead.
std::set<std::string> Names(const ToyIndex& index) {
  std::set<std::string> names;
  for (const auto& snapshot : index.snapshots) names.insert(snapshot.second.name);
  return names;
}

// Each thread drives its own Host over the one shared backend, so the two race for every record
// number. The hosts are compared only after both threads are joined, because the indexes are read
// here without any lock.
TEST(CommitLog, TwoHostsBackingUpAtOnceEachSeeTheOthersSnapshotsWithUniqueIds) {
  std::unique_ptr<Backend> backend = NewMemoryBackend();
  Host a(backend.get(), "a");
  Host b(backend.get(), "b");
  constexpr int kEach = 40;
  auto run = [](Host* host, const std::string& prefix) {
    for (int i = 0; i < kEach; ++i) host->Backup(prefix + std::to_string(i), {prefix + std::to_string(i)});
  };
  std::thread first(run, &a, "a");
  std::thread second(run, &b, "b");
  first.join();
  second.join();

  LedgerError error;
  // The host that finished first may not have seen the other's last records, so both catch up
  // before their indexes are compared.
  ASSERT_TRUE(a.log().CatchUp(&error)) << error.text;
  ASSERT_TRUE(b.log().CatchUp(&error)) << error.text;
  EXPECT_EQ(a.index().snapshots, b.index().snapshots);
  ASSERT_EQ(a.index().snapshots.size(), 2u * kEach);
  // Ids are 1..80 in commit order, whichever host made each.
  EXPECT_EQ(a.index().snapshots.begin()->first, 1u);
  // With 80 entries under distinct keys, a lowest id of 1 and a highest of 80 leave no room for a
  // gap. An applied position of 80 adds that each backup wrote exactly one record.
  EXPECT_EQ(a.index().snapshots.rbegin()->first, 2u * kEach);
  EXPECT_EQ(a.index().Position().applied, 2u * kEach);
}

// Both jobs begin before either commits, so both start from the empty store and would take record
// 1. Host a commits first; b's commit must then apply a's record and move on to number 2 without
// its caller doing anything.
TEST(CommitLog, TheLoserOfARaceAppliesTheWinnersRecordAndTakesTheNextNumber) {
  std::unique_ptr<Backend> backend = NewMemoryBackend();
  Host a(backend.get(), "a");
  Host b(backend.get(), "b");
  BackupJob jobA = a.BeginBackup("one.vmdk", {"x"});
  BackupJob jobB = b.BeginBackup("two.vmdk", {"y"});
  uint64_t numberA = 0, numberB = 0;
  LedgerError error;
  ASSERT_TRUE(a.Commit(jobA, &numberA, &error)) << error.text;
  ASSERT_TRUE(b.Commit(jobB, &numberB, &error)) << error.text;
  EXPECT_EQ(numberA, 1u);
  EXPECT_EQ(numberB, 2u);
  EXPECT_EQ(Names(b.index()), (std::set<std::string>{"one.vmdk", "two.vmdk"}));
  // Snapshot 1 was still free when b's job began, yet b's snapshot ends up as 2: the id is settled
  // when the record is committed, not when the job begins.
  EXPECT_EQ(b.index().snapshots.at(2).name, "two.vmdk");
}

// Host b never calls CatchUp here itself, so BeginBackup has to bring its index up to date before
// it sorts chunks into known and new. Otherwise x and y would be listed as new and stored a second
// time.
TEST(CommitLog, ChunksOneHostStoredAreFoundByAnotherAfterCatchingUp) {
  std::unique_ptr<Backend> backend = NewMemoryBackend();
  Host a(backend.get(), "a");
  Host b(backend.get(), "b");
  a.Backup("one.vmdk", {"x", "y"});
  BackupJob job = b.BeginBackup("two.vmdk", {"x", "y", "z"});
  const std::string payload(job.payload.begin(), job.payload.end());
  // Chunks already in the index are only referred to, while a new one is listed with the pack that
  // holds it. The whole payload is compared, so the order of its lines counts too.
  EXPECT_EQ(payload, "snapshot two.vmdk\nuses x\nuses y\nnew z packs/b-1\n");
}

// The forgotten snapshot is the newest one, which is the telling case: an id worked out as the
// highest present plus one would be 2 again. The next id therefore has to be carried along apart
// from the snapshots, and b, which did not make the forgotten one, must get 3 as well.
TEST(CommitLog, AForgottenSnapshotsIdIsNeverGivenAgain) {
  std::unique_ptr<Backend> backend = NewMemoryBackend();
  Host a(backend.get(), "a");
  Host b(backend.get(), "b");
  a.Backup("one.vmdk", {"x"});
  a.Backup("one.vmdk", {"y"});
  a.ForgetAndPrune(2);
  b.Backup("one.vmdk", {"z"});
  EXPECT_EQ(b.index().snapshots.count(2), 0u);
  EXPECT_EQ(b.index().snapshots.rbegin()->first, 3u);
}

// The job decides to reuse the chunk "old" before the prune, so one side has to give way.
// Whichever commits first wins: a prune that comes second must count the new snapshot as a user of
// the pack, and a backup that comes second must fail because the epoch has moved since it began.
TEST(CommitLog, APruneCannotDeleteAPackThatACommitNames) {
  // A backup begins while snapshot 1 still holds chunk "old" and dedups
  // against it; the snapshot is then forgotten and its pack pruned.
  struct Case {
    const char* what;
    bool commitBeforePrune;
  } cases[] = {
      {"the backup commits first: prune sees it and keeps the pack", true},
      {"the prune commits first: the backup refuses", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Backend> backend = NewMemoryBackend();
    Host a(backend.get(), "a");
    Host b(backend.get(), "b");
    a.Backup("one.vmdk", {"old"});
    a.Backup("two.vmdk", {"other"});
    BackupJob job = b.BeginBackup("three.vmdk", {"old", "new"});
    uint64_t number = 0;
    LedgerError error;
    if (c.commitBeforePrune) {
      ASSERT_TRUE(b.Commit(job, &number, &error)) << c.what << ": " << error.text;
      a.ForgetAndPrune(1);
    } else {
      a.ForgetAndPrune(1);
      EXPECT_FALSE(b.Commit(job, &number, &error)) << c.what;
      EXPECT_EQ(error.kind, LedgerErrorKind::kEpochChanged) << c.what;
      EXPECT_NE(error.text.find("nothing was committed"), std::string::npos) << c.what << ": " << error.text;
    }
    // A third host with an empty index learns only what the store holds, so the checks below do
    // not lean on anything a or b keep in memory.
    Host fresh(backend.get(), "c");
    ASSERT_TRUE(fresh.log().CatchUp(&error)) << c.what << ": " << error.text;
    std::string missing;
    EXPECT_TRUE(EveryChunkStored(backend.get(), fresh.index(), &missing)) << c.what << ": " << missing;
    EXPECT_EQ(Names(fresh.index()).count("three.vmdk"), c.commitBeforePrune ? 1u : 0u) << c.what;
  }
}

// The lease has lapsed in both cases, so the second also fixes which reason is reported: when a
// prune has moved the epoch as well, the commit says kEpochChanged rather than kLeaseLost.
TEST(CommitLog, AHostPausedPastItsLeaseFailsItsCommitAndChangesNothing) {
  struct Case {
    const char* what;
    bool pruneRuns;
    LedgerErrorKind kind;
  } cases[] = {
      {"no prune ran meanwhile", false, LedgerErrorKind::kLeaseLost},
      {"a prune took the lease and ran", true, LedgerErrorKind::kEpochChanged},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    std::unique_ptr<Backend> backend = NewMemoryBackend(&clock);
    Host a(backend.get(), "a");
    Host b(backend.get(), "b");
    a.Backup("one.vmdk", {"old"});
    a.Backup("two.vmdk", {"other"});
    std::unique_ptr<Lease> paused;
    BackendError backendError;
    ASSERT_TRUE(backend->Lock("store", LockMode::kShared, 60, &paused, &backendError));
    BackupJob job = b.BeginBackup("three.vmdk", {"old", "new"});
    // The job keeps only a plain pointer to the lease, so paused has to stay alive until the
    // commit below has returned.
    job.lease = paused.get();
    // The backend reads its time from this clock, so no real waiting is needed: 61,000 ms are just
    // past the 60 s of the lease.
    clock.Advance(61 * 1000);  // b stops for longer than its lease
    if (c.pruneRuns) {
      std::unique_ptr<Lease> exclusive;
      // This exclusive lock can be had only because the shared lease has run out; while that lease
      // was live the two would conflict.
      ASSERT_TRUE(backend->Lock("store", LockMode::kExclusive, 60, &exclusive, &backendError))
          << c.what << ": " << backendError.text;
      a.ForgetAndPrune(1, exclusive.get());
    }
    // The position is read after any prune, so before + 1 is the number b's commit would have
    // taken. Without a prune the two backups are records 1 and 2, and the key that must stay
    // absent is that of record 3.
    const uint64_t before = a.index().Position().applied;
    uint64_t number = 0;
    LedgerError error;
    EXPECT_FALSE(b.Commit(job, &number, &error)) << c.what;
    EXPECT_EQ(error.kind, c.kind) << c.what << ": " << error.text;
    uint64_t size = 0;
    EXPECT_FALSE(backend->Stat(RecordKey(before + 1), &size, &backendError)) << c.what;
  }
}

// The build callback decides whether a change still fits the current state. When it returns false,
// its reason becomes the start of the error text, the kind is kRefused, and no record 2 may appear
// in the store.
TEST(CommitLog, ACommitWhoseChangeNoLongerAppliesWritesNoRecord) {
  std::unique_ptr<Backend> backend = NewMemoryBackend();
  Host a(backend.get(), "a");
  a.Backup("one.vmdk", {"x"});
  grainmere_ledger::Change change;
  change.kind = grainmere_ledger::RecordKind::kForget;
  // Taking a's current position as the start means nothing has moved since, so the refusal can
  // only come from build.
  change.began = a.index().Position();
  change.build = [](const grainmere_ledger::LedgerState&, std::vector<uint8_t>*, std::string* why) {
    *why = "snapshot 7 does not exist";
    return false;
  };
  uint64_t number = 0;
  LedgerError error;
  EXPECT_FALSE(a.log().Commit(change, &number, &error));
  EXPECT_EQ(error.kind, LedgerErrorKind::kRefused);
  EXPECT_EQ(error.text, "snapshot 7 does not exist; nothing was committed");
  uint64_t size = 0;
  BackendError backendError;
  EXPECT_FALSE(backend->Stat(RecordKey(2), &size, &backendError));
}

// The three cases walk back through the fallbacks. Sound checkpoints mean loading 8 and replaying
// records 9 and 10; with 8 damaged, 4 is loaded and 5 to 10 are replayed; with both damaged, all
// ten are replayed. A damaged checkpoint that was tried does not count in loads.
TEST(CommitLog, ADeletedCacheIsRebuiltFromTheNewestSoundCheckpointAndTheRecordsAfterIt) {
  // Ten records with a checkpoint every four: checkpoints after 4 and 8.
  struct Case {
    const char* what;
    std::vector<uint64_t> damaged;  // checkpoints overwritten with junk
    int loads;                      // checkpoints the new host loads
  } cases[] = {
      {"from the checkpoint after record 8", {}, 1},
      {"from the one after 4 when 8's is damaged", {8}, 1},
      {"from record 1 when every checkpoint is damaged", {4, 8}, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Backend> backend = NewMemoryBackend();
    Host a(backend.get(), "a", 4);
    for (int i = 0; i < 10; ++i) a.Backup("disk" + std::to_string(i % 3) + ".vmdk", {"c" + std::to_string(i)});
    BackendError backendError;
    for (uint64_t number : c.damaged) {
      const std::string key = grainmere_ledger::CheckpointKey(number);
      // PutIfAbsent does not replace an existing object, so the checkpoint must be deleted before
      // junk can take its key.
      ASSERT_TRUE(backend->Delete(key, &backendError));
      const uint8_t junk[] = {'j', 'u', 'n', 'k'};
      ASSERT_TRUE(backend->PutIfAbsent(key, junk, sizeof junk, &backendError));
    }
    Host rebuilt(backend.get(), "a-again", 4);
    LedgerError error;
    ASSERT_TRUE(rebuilt.log().CatchUp(&error)) << c.what << ": " << error.text;
    EXPECT_EQ(rebuilt.index().loads, c.loads) << c.what;
    EXPECT_EQ(rebuilt.index().snapshots, a.index().snapshots) << c.what;
    // Snapshots and chunks must match whichever way the index was rebuilt, so loading a checkpoint
    // has to give the same state as replaying the records it covers.
    EXPECT_EQ(rebuilt.index().chunks, a.index().chunks) << c.what;
    EXPECT_EQ(rebuilt.index().Position().nextSnapshotId, 11u) << c.what;
    // The rebuilt host commits on as any other.
    EXPECT_EQ(rebuilt.Backup("disk0.vmdk", {"c0", "c11"}), 11u) << c.what;
  }
}

// Record 3 is sound, yet b must not skip to it: each record builds on the ones before. The index
// stays usable at position 1, and the error names the key of the damaged record so that an
// operator can find it.
TEST(CommitLog, ADamagedRecordStopsCatchUpAtTheRecordBeforeIt) {
  std::unique_ptr<Backend> backend = NewMemoryBackend();
  Host a(backend.get(), "a");
  a.Backup("one.vmdk", {"x"});
  a.Backup("one.vmdk", {"y"});
  a.Backup("one.vmdk", {"z"});
  std::vector<uint8_t> bytes(64);
  size_t got = 0;
  BackendError backendError;
  ASSERT_TRUE(backend->Get(RecordKey(2), 0, bytes.data(), bytes.size(), &got, &backendError));
  // Get reports how many bytes it read, and the buffer is cut to that count before the flip so
  // that no unused tail is stored.
  bytes.resize(got);
  bytes[got / 2] ^= 0x01;
  ASSERT_TRUE(backend->Delete(RecordKey(2), &backendError));
  ASSERT_TRUE(backend->PutIfAbsent(RecordKey(2), bytes.data(), bytes.size(), &backendError));

  Host b(backend.get(), "b");
  LedgerError error;
  EXPECT_FALSE(b.log().CatchUp(&error));
  EXPECT_EQ(error.kind, LedgerErrorKind::kDamaged);
  EXPECT_NE(error.text.find(RecordKey(2)), std::string::npos) << error.text;
  EXPECT_EQ(b.index().Position().applied, 1u);
}

// Forwards to a backend, and makes the puts of records fail in one of the
// ways an engine can: before storing, or after storing (a lost answer),
// and with the reads after it failing too.
class RecordPutFaults final : public Backend {
 public:
  enum class Mode { kNone, kFailBeforeStoring, kFailAfterStoring, kFailAfterStoringAndReads };
  explicit RecordPutFaults(Backend* inner) : inner_(inner) {}
  // Tests switch the mode in mid-run, so the commits that set the scene go through untouched.
  Mode mode = Mode::kNone;

  std::string Describe() const override { return inner_->Describe(); }
  bool PutIfAbsent(const std::string& key, const uint8_t* data, size_t n, BackendError* error) override {
    // Only keys under records/ are affected; packs and checkpoints are stored as usual, so a
    // failure seen by a commit comes from its record.
    if (mode == Mode::kNone || key.compare(0, 8, "records/") != 0) return inner_->PutIfAbsent(key, data, n, error);
    // In the modes that store first, a genuine failure of the inner put is passed on as it is.
    // Only a put that really succeeded is then reported as timed out, which is what makes it a
    // lost answer.
    if (mode != Mode::kFailBeforeStoring && !inner_->PutIfAbsent(key, data, n, error)) return false;
    // Setting mode back to kNone does not clear this flag, because the early return above skips
    // the assignment. After kFailAfterStoringAndReads, record reads through this object go on
    // failing, and the store has to be read through the inner backend.
    readsFail_ = mode == Mode::kFailAfterStoringAndReads;
    return TimedOut(key, error);
  }
  bool NewObjectWriter(const std::string& key, std::unique_ptr<grainmere_backends::ObjectWriter>* writer,
                       BackendError* error) override {
    return inner_->NewObjectWriter(key, writer, error);
  }
  bool Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
           BackendError* error) override {
    // Only Get fails for records; Stat and List still answer, so a record can be seen to exist
    // while its bytes, and so whose record it is, cannot be learnt.
    if (readsFail_ && key.compare(0, 8, "records/") == 0) {
      *got = 0;
      return TimedOut(key, error);
    }
    return inner_->Get(key, offset, buffer, n, got, error);
  }
  bool Stat(const std::string& key, uint64_t* size, BackendError* error) override {
    return inner_->Stat(key, size, error);
  }
  bool Delete(const std::string& key, BackendError* error) override { return inner_->Delete(key, error); }
  bool List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
            std::vector<grainmere_backends::ObjectEntry>* entries, bool* more, BackendError* error) override {
    return inner_->List(prefix, startAfter, maxKeys, entries, more, error);
  }
  bool CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected, const uint8_t* data,
                      size_t n, BackendError* error) override {
    return inner_->CompareAndSwap(key, expected, data, n, error);
  }
  bool Lock(const std::string& name, LockMode lockMode, uint32_t leaseSeconds, std::unique_ptr<Lease>* lease,
            BackendError* error) override {
    return inner_->Lock(name, lockMode, leaseSeconds, lease, error);
  }
  bool WaitAcknowledged(BackendError* error) override { return inner_->WaitAcknowledged(error); }

 private:
  // It returns false so that callers can fill in the error and return in one statement. A time-out
  // leaves open whether the object was stored, which is the doubt the commit has to resolve.
  static bool TimedOut(const std::string& key, BackendError* error) {
    error->kind = BackendErrorKind::kTimedOut;
    error->number = 0;
    error->text = "test: " + key + " timed out";
    return false;
  }
  // Not owned: the wrapped backend must outlive this object.
  Backend* inner_;
  bool readsFail_ = false;  // from the failed put on
};

// A timed-out put proves nothing, so the outcome rests on the key. If it is absent the commit
// failed (kBackend); if it holds the commit's own record the commit succeeded after all; if it
// cannot be read the answer is kUnknown.
TEST(CommitLog, APutThatFailsIsSettledByWhatTheKeyHoldsAfterwards) {
  struct Case {
    const char* what;
    RecordPutFaults::Mode mode;
    bool committed;           // the commit reports success
    LedgerErrorKind kind;     // else this
    bool recordStored;        // record 2 is in the store afterwards
  } cases[] = {
      {"failed before storing", RecordPutFaults::Mode::kFailBeforeStoring, false, LedgerErrorKind::kBackend, false},
      {"stored, answer lost", RecordPutFaults::Mode::kFailAfterStoring, true, LedgerErrorKind::kNone, true},
      {"stored, answer and reads lost", RecordPutFaults::Mode::kFailAfterStoringAndReads, false,
       LedgerErrorKind::kUnknown, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Backend> memory = NewMemoryBackend();
    RecordPutFaults faults(memory.get());
    Host a(&faults, "a");
    a.Backup("one.vmdk", {"x"});
    BackupJob job = a.BeginBackup("one.vmdk", {"y"});
    faults.mode = c.mode;
    uint64_t number = 0;
    LedgerError error;
    EXPECT_EQ(a.Commit(job, &number, &error), c.committed) << c.what << ": " << error.text;
    EXPECT_EQ(error.kind, c.kind) << c.what << ": " << error.text;
    // The number stays 0 on any failure, even for kUnknown, where record 2 is in fact stored.
    EXPECT_EQ(number, c.committed ? 2u : 0u) << c.what;
    uint64_t size = 0;
    BackendError backendError;
    EXPECT_EQ(memory->Stat(RecordKey(2), &size, &backendError), c.recordStored) << c.what;
    // Whatever the put did, a host that catches up sees the store as it is.
    faults.mode = RecordPutFaults::Mode::kNone;
    // Host b reads memory directly, past the faults wrapper, whose record reads may still be
    // failing.
    Host b(memory.get(), "b");
    ASSERT_TRUE(b.log().CatchUp(&error)) << c.what << ": " << error.text;
    // In the kUnknown case two snapshots are found although Commit returned false, so a caller
    // must not take kUnknown to mean that nothing was written.
    EXPECT_EQ(b.index().snapshots.size(), c.recordStored ? 2u : 1u) << c.what;
  }
}

TEST(CommitLog, AFailingBackendCallAtAnyPointOfACommitLeavesASoundStore) {
  // Call N of a commit fails (once, or from then on) for N = 1, 2, ...
  // until one runs through: each commit succeeds or fails cleanly, and a
  // host that catches up afterwards finds what the commit reported. The
  // commit is record 4, which also writes a checkpoint.
  for (bool always : {false, true}) {
    // The loop needs no upper bound: if a commit makes k backend calls, n = k + 1 is never
    // reached, the fault does not fire, and the check at the end leaves the loop.
    for (uint64_t n = 1;; ++n) {
      // Each n gets a new store and new hosts, so that what one failure left behind cannot affect
      // the next round.
      std::unique_ptr<Backend> memory = NewMemoryBackend();
      grainmere_backends::FaultyBackend faults(memory.get());
      Host a(&faults, "a", 4);
      for (int i = 0; i < 3; ++i) a.Backup("disk.vmdk", {"c" + std::to_string(i)});
      std::unique_ptr<Lease> lease;
      BackendError backendError;
      ASSERT_TRUE(faults.Lock("store", LockMode::kShared, 60, &lease, &backendError));
      BackupJob job = a.BeginBackup("disk.vmdk", {"c0", "c9"});
      job.lease = lease.get();
      // The fault is armed only after the job has begun and its lease is held, so setting up
      // cannot use up the failure.
      faults.FailNth(n, grainmere_backends::kOpAll, BackendErrorKind::kTimedOut, always);
      uint64_t number = 0;
      LedgerError error;
      const bool committed = a.Commit(job, &number, &error);
      const bool fired = faults.Fired();
      faults.Heal();
      const std::string where = "call " + std::to_string(n) + (always ? " and on" : " once");
      EXPECT_TRUE(committed || !error.text.empty()) << where;

      Host b(memory.get(), "b", 4);
      LedgerError catchUpError;
      ASSERT_TRUE(b.log().CatchUp(&catchUpError)) << where << ": " << catchUpError.text;
      std::string missing;
      EXPECT_TRUE(EveryChunkStored(memory.get(), b.index(), &missing)) << where << ": " << missing;
      // A commit that reports success must be found as the fourth snapshot, and one that reports a
      // definite failure must leave three. For kUnknown either count is right, so only the check
      // that all chunks are stored applies.
      if (committed) {
        EXPECT_EQ(b.index().snapshots.size(), 4u) << where;
      } else if (error.kind != LedgerErrorKind::kUnknown) {
        EXPECT_EQ(b.index().snapshots.size(), 3u) << where << ": " << error.text;
      }
      if (!fired) {
        EXPECT_TRUE(committed) << where;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace grainmere_ledger_test
