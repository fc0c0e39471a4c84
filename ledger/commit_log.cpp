#include "ledger/commit_log.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/little_endian.h"

#include "ledger/whole_object.h"

namespace grainmere_ledger {
namespace {

using grainmere_backends::BackendError;
using grainmere_backends::BackendErrorKind;

bool Fail(LedgerError* error, LedgerErrorKind kind, std::string text,
          const BackendError& backend = BackendError()) {
  error->kind = kind;
  error->backend = backend;
  error->text = std::move(text);
  return false;
}

bool FailBackend(LedgerError* error, const BackendError& backend) {
  return Fail(error, LedgerErrorKind::kBackend, backend.text, backend);
}

// Where the parts of records and of checkpoints are kept.
constexpr char kRecordParts[] = "parts/records/";
constexpr char kCheckpointParts[] = "parts/checkpoints/";
// A part list: the count (4 bytes), then each part's length (8 bytes)
// and SHA-256 (32 bytes), little-endian.
constexpr size_t kPartEntryBytes = 8 + SHA256_DIGEST_LENGTH;

// The key of part `index` of the record or checkpoint `record`: its
// number and nonce, so that two writers' parts never share a key.
std::string PartKey(const char* prefix, const CommitRecord& record, uint32_t index) {
  char text[16 + 1 + 32 + 1 + 8 + 1];
  int at = std::snprintf(text, sizeof text, "%016llx-", static_cast<unsigned long long>(record.number));
  for (uint8_t byte : record.nonce) at += std::snprintf(text + at, sizeof text - at, "%02x", byte);
  std::snprintf(text + at, sizeof text - at, "-%08x", index);
  return std::string(prefix) + text;
}

}  // namespace

CommitLog::CommitLog(grainmere_backends::Backend* backend, LedgerState* state, CommitLogOptions options)
    : backend_(backend), state_(state), options_(std::move(options)) {}

bool CommitLog::CatchUp(LedgerError* error) {
  *error = LedgerError();
  if (!LoadNewestCheckpoint(error)) return false;
  for (;;) {
    CommitRecord record;
    bool found = false;
    if (!ReadNextRecord(&record, &found, error)) return false;
    if (!found) return true;
    if (!ApplyRecord(record, error)) {
      error->text = "record " + RecordKey(record.number) + " " + error->text;
      return false;
    }
  }
}

bool CommitLog::FollowsOn(const CommitRecord& record, LedgerPosition* after, LedgerError* error) const {
  const LedgerPosition now = state_->Position();
  if (record.kind == RecordKind::kCheckpoint || record.number != now.applied + 1) {
    return Fail(error, LedgerErrorKind::kDamaged, "does not hold the record that follows on");
  }
  // Ids only go up, so that a snapshot's id is never given twice.
  if (record.nextSnapshotId < now.nextSnapshotId || record.base >= record.number) {
    return Fail(error, LedgerErrorKind::kDamaged, "does not follow on from the one before it");
  }
  after->applied = record.number;
  after->epoch = record.kind == RecordKind::kPrune ? record.number : now.epoch;
  after->nextSnapshotId = record.nextSnapshotId;
  return true;
}

bool CommitLog::ApplyRecord(const CommitRecord& record, LedgerError* error) {
  LedgerPosition after;
  if (!FollowsOn(record, &after, error)) return false;
  std::string why;
  if (!state_->Apply(record, after, &why)) {
    return Fail(error, LedgerErrorKind::kDamaged, "does not apply: " + why);
  }
  return true;
}

bool CommitLog::ReadNextRecord(CommitRecord* record, bool* found, LedgerError* error) {
  *found = false;
  const std::string key = RecordKey(state_->Position().applied + 1);
  std::vector<uint8_t> bytes;
  BackendError backendError;
  if (!ReadWholeObject(backend_, key, &bytes, &backendError)) {
    if (backendError.kind == BackendErrorKind::kNotFound) return true;
    return FailBackend(error, backendError);
  }
  std::string why;
  if (!DecodeRecord(bytes.data(), bytes.size(), record, &why)) {
    return Fail(error, LedgerErrorKind::kDamaged, "record " + key + " is damaged: " + why);
  }
  if (record->inParts && !ReadParts(kRecordParts, record, error)) {
    error->text = "record " + key + ": " + error->text;
    return false;
  }
  *found = true;
  return true;
}

bool CommitLog::RebaseHeld(RecordKind kind, std::vector<uint8_t>* payload) {
  // Only a snapshot's change goes on over another's: a forget, a prune or
  // damage may change what a change read, and a prune ends its epoch.
  if (kind != RecordKind::kSnapshot) return false;
  bool rebased = false;
  for (;;) {
    CommitRecord winner;
    bool found = false;
    LedgerError failed;
    // A record that cannot be read is met again, and reported, by the
    // catch-up of the full way.
    if (!ReadNextRecord(&winner, &found, &failed)) return false;
    if (!found) return rebased;
    LedgerPosition after;
    if (winner.kind != RecordKind::kSnapshot || !FollowsOn(winner, &after, &failed)) return false;
    std::string why;
    if (!state_->Rebase(winner, after, payload, &why)) return false;
    ++rebases_;
    rebased = true;
  }
}

bool CommitLog::LoadNewestCheckpoint(LedgerError* error) {
  // Only an empty index starts from a checkpoint: one that has applied
  // records replays the rest, which spares every catch-up a listing.
  const uint64_t applied = state_->Position().applied;
  if (applied != 0) return true;
  std::vector<uint64_t> ahead;
  std::string after;
  for (bool more = true; more;) {
    std::vector<grainmere_backends::ObjectEntry> entries;
    BackendError backendError;
    if (!backend_->List(kCheckpointPrefix, after, 0, &entries, &more, &backendError)) {
      return FailBackend(error, backendError);
    }
    for (const grainmere_backends::ObjectEntry& entry : entries) {
      uint64_t number = 0;
      if (ParseCheckpointKey(entry.key, &number) && number > applied) ahead.push_back(number);
    }
    if (entries.empty()) break;
    after = entries.back().key;
  }
  std::sort(ahead.rbegin(), ahead.rend());
  // A damaged checkpoint is passed over for an older one, and with none
  // left the records are replayed: every checkpoint can be made again.
  for (uint64_t number : ahead) {
    std::vector<uint8_t> bytes;
    BackendError backendError;
    if (!ReadWholeObject(backend_, CheckpointKey(number), &bytes, &backendError)) {
      if (backendError.kind == BackendErrorKind::kNotFound) continue;
      return FailBackend(error, backendError);
    }
    CommitRecord checkpoint;
    std::string why;
    if (!DecodeRecord(bytes.data(), bytes.size(), &checkpoint, &why) ||
        checkpoint.kind != RecordKind::kCheckpoint || checkpoint.number != number) {
      continue;
    }
    LedgerError partsError;
    if (checkpoint.inParts && !ReadParts(kCheckpointParts, &checkpoint, &partsError)) {
      if (partsError.kind == LedgerErrorKind::kDamaged) continue;
      *error = partsError;
      return false;
    }
    LedgerPosition at;
    at.applied = checkpoint.number;
    at.epoch = checkpoint.epoch;
    at.nextSnapshotId = checkpoint.nextSnapshotId;
    if (state_->Load(at, checkpoint.payload, &why)) return true;
  }
  return true;
}

bool CommitLog::Commit(const Change& change, uint64_t* number, LedgerError* error) {
  *number = 0;
  *error = LedgerError();
  if (!change.build) return Fail(error, LedgerErrorKind::kRefused, "a change with no payload; nothing was committed");
  // A change the builder leaves held in the index is committed by
  // applying its record, and undone on every other way out.
  struct DropHeldAtEnd {
    LedgerState* state;
    ~DropHeldAtEnd() { state->DropHeld(); }
  } dropHeld{state_};
  // The payload of a change that went on over the records that took its
  // number: put again as it is, not built again.
  std::vector<uint8_t> rebased;
  bool held = false;
  for (uint32_t attempt = 0; attempt < options_.maxAttempts; ++attempt) {
    if (!held) {
      state_->DropHeld();
      if (!CatchUp(error)) return false;
      const LedgerPosition now = state_->Position();
      if (now.epoch != change.began.epoch) {
        return Fail(error, LedgerErrorKind::kEpochChanged,
                    "a prune committed (record " + std::to_string(now.epoch) +
                        ") while this job ran; nothing was committed");
      }
    }
    if (change.lease != nullptr) {
      BackendError leaseError;
      if (!change.lease->Check(&leaseError)) {
        const bool lost = leaseError.kind == BackendErrorKind::kNotFound;
        return Fail(error, lost ? LedgerErrorKind::kLeaseLost : LedgerErrorKind::kBackend,
                    (lost ? "this job's lease on the store was lost (" + leaseError.text + ")"
                          : leaseError.text) +
                        "; nothing was committed",
                    leaseError);
      }
    }
    const LedgerPosition now = state_->Position();
    CommitRecord record;
    if (held) {
      record.payload = std::move(rebased);
    } else {
      std::string why;
      if (!change.build(*state_, &record.payload, &why)) {
        return Fail(error, LedgerErrorKind::kRefused, why + "; nothing was committed");
      }
      ++builds_;
    }
    held = false;
    record.number = now.applied + 1;
    record.kind = change.kind;
    record.base = change.began.applied;
    record.epoch = change.began.epoch;
    record.nextSnapshotId =
        now.nextSnapshotId + (change.snapshotsTaken != nullptr ? *change.snapshotsTaken : change.snapshotsAdded);
    record.host = options_.host;
    if (!NewNonce(&record.nonce)) {
      return Fail(error, LedgerErrorKind::kBackend, "no random bytes for a record; nothing was committed");
    }
    // A change larger than an object may be goes into parts first; the
    // record lists them.
    std::vector<uint8_t> whole;
    std::vector<std::string> parts;
    if (record.payload.size() > partBytes_) {
      whole = std::move(record.payload);
      if (!PutParts(kRecordParts, whole, &record, &parts, error)) {
        error->text += "; nothing was committed";
        return false;
      }
    }
    const std::vector<uint8_t> bytes = EncodeRecord(record);
    const std::string key = RecordKey(record.number);

    BackendError putError;
    bool lost = false;
    if (!backend_->PutIfAbsent(key, bytes.data(), bytes.size(), &putError)) {
      // A put that failed another way may still have landed (a timeout
      // after the engine stored it): what is under the key now says which.
      lost = putError.kind == BackendErrorKind::kExists;
      if (!lost) {
        std::vector<uint8_t> stored;
        BackendError readError;
        if (!ReadWholeObject(backend_, key, &stored, &readError)) {
          if (readError.kind == BackendErrorKind::kNotFound) {
            DeleteParts(parts);
            return Fail(error, LedgerErrorKind::kBackend, putError.text + "; nothing was committed", putError);
          }
          return Fail(error, LedgerErrorKind::kUnknown,
                      putError.text + "; whether record " + key +
                          " was committed is not known (the next job will show it)",
                      putError);
        }
        lost = stored != bytes;
      }
    }
    if (lost) {
      // Lost the race: no record will name these parts. The change goes
      // on over the winners' records where it can; otherwise the next
      // attempt catches up and builds it again.
      DeleteParts(parts);
      if (record.inParts) record.payload = std::move(whole);
      held = RebaseHeld(change.kind, &record.payload);
      if (held) rebased = std::move(record.payload);
      continue;
    }
    BackendError ackError;
    if (!backend_->WaitAcknowledged(&ackError)) {
      return Fail(error, LedgerErrorKind::kUnknown,
                  ackError.text + "; whether record " + key + " was committed is not known",
                  ackError);
    }
    *number = record.number;
    if (record.inParts) {
      record.payload = std::move(whole);
      record.inParts = false;
    }
    // The record is committed whatever happens to this host's index now:
    // a failure to apply it here is met again, and reported, by the next
    // catch-up.
    LedgerError ignored;
    if (ApplyRecord(record, &ignored) &&
        (record.kind == RecordKind::kPrune ||
         (options_.checkpointEvery != 0 && record.number % options_.checkpointEvery == 0))) {
      WriteCheckpoint(&ignored);
    }
    return true;
  }
  return Fail(error, LedgerErrorKind::kBackend,
              "other hosts committed first " + std::to_string(options_.maxAttempts) +
                  " times; nothing was committed");
}

bool CommitLog::WriteCheckpoint(LedgerError* error) {
  *error = LedgerError();
  const LedgerPosition now = state_->Position();
  if (now.applied == 0) return true;
  CommitRecord checkpoint;
  checkpoint.number = now.applied;
  checkpoint.kind = RecordKind::kCheckpoint;
  checkpoint.base = now.applied;
  checkpoint.epoch = now.epoch;
  checkpoint.nextSnapshotId = now.nextSnapshotId;
  checkpoint.host = options_.host;
  std::string why;
  if (!state_->Save(&checkpoint.payload, &why)) {
    return Fail(error, LedgerErrorKind::kDamaged, "the index could not be saved: " + why);
  }
  std::vector<std::string> parts;
  if (checkpoint.payload.size() > partBytes_) {
    if (!NewNonce(&checkpoint.nonce)) {
      return Fail(error, LedgerErrorKind::kBackend, "no random bytes for a checkpoint");
    }
    const std::vector<uint8_t> image = std::move(checkpoint.payload);
    if (!PutParts(kCheckpointParts, image, &checkpoint, &parts, error)) return false;
  }
  const std::vector<uint8_t> bytes = EncodeRecord(checkpoint);
  BackendError putError;
  if (backend_->PutIfAbsent(CheckpointKey(now.applied), bytes.data(), bytes.size(), &putError)) return true;
  // Another host's checkpoint, or none: these parts are named by nothing.
  DeleteParts(parts);
  if (putError.kind == BackendErrorKind::kExists) return true;
  return FailBackend(error, putError);
}

bool CommitLog::PutParts(const char* prefix, const std::vector<uint8_t>& payload, CommitRecord* record,
                         std::vector<std::string>* keys, LedgerError* error) {
  keys->clear();
  const uint64_t count = (payload.size() + partBytes_ - 1) / partBytes_;
  if (count > UINT32_MAX) return Fail(error, LedgerErrorKind::kRefused, "a change too large for its parts");
  std::vector<uint8_t> list(4 + count * kPartEntryBytes);
  grainmere::WriteUint32LE(list.data(), static_cast<uint32_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t begin = i * partBytes_;
    const uint64_t size = std::min<uint64_t>(partBytes_, payload.size() - begin);
    uint8_t* entry = list.data() + 4 + i * kPartEntryBytes;
    grainmere::WriteUint64LE(entry, size);
    SHA256(payload.data() + begin, size, entry + 8);
    const std::string key = PartKey(prefix, *record, static_cast<uint32_t>(i));
    BackendError putError;
    if (!backend_->PutIfAbsent(key, payload.data() + begin, size, &putError)) {
      DeleteParts(*keys);
      keys->clear();
      return FailBackend(error, putError);
    }
    keys->push_back(key);
  }
  BackendError ackError;
  if (!backend_->WaitAcknowledged(&ackError)) {
    DeleteParts(*keys);
    keys->clear();
    return FailBackend(error, ackError);
  }
  record->payload = std::move(list);
  record->inParts = true;
  return true;
}

bool CommitLog::ReadParts(const char* prefix, CommitRecord* record, LedgerError* error) {
  const std::vector<uint8_t> list = std::move(record->payload);
  record->payload.clear();
  if (list.size() < 4) return Fail(error, LedgerErrorKind::kDamaged, "its list of parts is damaged");
  const uint64_t count = grainmere::ReadUint32LE(list.data());
  if (list.size() != 4 + count * kPartEntryBytes) {
    return Fail(error, LedgerErrorKind::kDamaged, "its list of parts is damaged");
  }
  std::vector<uint8_t> part;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = list.data() + 4 + i * kPartEntryBytes;
    const std::string key = PartKey(prefix, *record, static_cast<uint32_t>(i));
    BackendError readError;
    if (!ReadWholeObject(backend_, key, &part, &readError)) {
      if (readError.kind == BackendErrorKind::kNotFound) {
        return Fail(error, LedgerErrorKind::kDamaged, "its part " + key + " is missing");
      }
      return FailBackend(error, readError);
    }
    uint8_t hash[SHA256_DIGEST_LENGTH];
    SHA256(part.data(), part.size(), hash);
    if (part.size() != grainmere::ReadUint64LE(entry) || std::memcmp(hash, entry + 8, sizeof hash) != 0) {
      return Fail(error, LedgerErrorKind::kDamaged, "its part " + key + " is damaged");
    }
    record->payload.insert(record->payload.end(), part.begin(), part.end());
  }
  record->inParts = false;
  return true;
}

void CommitLog::DeleteParts(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    BackendError ignored;
    backend_->Delete(key, &ignored);
  }
}

}  // namespace grainmere_ledger
