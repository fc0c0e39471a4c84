// One commit record: an immutable, numbered object in the store that
// describes one change to the index (a snapshot, a forget, a prune), and
// the envelope a checkpoint of the whole index shares with it. Records
// are the store's truth; every host's index is what applying them in
// number order gives.
//
// Encoding, little-endian: the magic "GMRECRD1", number (8 bytes), kind
// (1 byte; its high bit set when the payload is kept in parts), nonce
// (16 bytes), base, epoch, next snapshot id (8 bytes
// each), the host's name (4-byte length, bytes), the payload (8-byte
// length, bytes), then the SHA-256 of every byte before it.
#ifndef GRAINMERE_LEDGER_COMMIT_RECORD_H_
#define GRAINMERE_LEDGER_COMMIT_RECORD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace grainmere_ledger {

// What a record changes.
enum class RecordKind : uint8_t {
  kSnapshot = 1,    // a backup's snapshot: its new packs, chunks and files
  kForget = 2,      // snapshots removed
  kPrune = 3,       // packs dropped or swept, chunks moved; starts a new epoch
  kCheckpoint = 4,  // not a change: the whole index after record `number`
  kDamage = 5,      // chunks recorded as damaged, or such records cleared
};

// Where an index stands: what it has applied, the epoch it is in and the
// id its next snapshot takes.
struct LedgerPosition {
  uint64_t applied = 0;         // the number of the last record applied; 0 before any
  uint64_t epoch = 0;           // the number of the last prune record applied; 0 before any
  uint64_t nextSnapshotId = 1;  // the id the next snapshot committed takes
};

// A decoded record or checkpoint.
struct CommitRecord {
  uint64_t number = 0;          // its place in the sequence (a checkpoint's: the record it follows)
  RecordKind kind = RecordKind::kSnapshot;
  std::array<uint8_t, 16> nonce{};  // random, so that two writers' records never have equal bytes
  uint64_t base = 0;            // the record the job had applied when it began reading
  uint64_t epoch = 0;           // the epoch the job began in (a checkpoint's: the index's)
  uint64_t nextSnapshotId = 1;  // the index's next snapshot id once this record is applied
  std::string host;             // the writing host, for messages
  std::vector<uint8_t> payload; // the change, in the index's own terms
  // True when `payload` is not the change but the list of the objects
  // that hold it, for changes larger than an object may be (see
  // CommitLog). Encoded as the kind's high bit.
  bool inParts = false;
};

// A fresh random nonce into *nonce. True on success; false when the
// system gave no random bytes.
bool NewNonce(std::array<uint8_t, 16>* nonce);

// The bytes of `record`. Never fails.
std::vector<uint8_t> EncodeRecord(const CommitRecord& record);

// Decodes data[0, n) into *record. True when the bytes are a whole record
// with a matching hash; false with *why (naming what is wrong, not the
// key) when they are truncated, damaged or of another format, and then
// *record is left as default.
bool DecodeRecord(const uint8_t* data, size_t n, CommitRecord* record, std::string* why);

// The key of record `number` ("records/" and 16 hex digits).
std::string RecordKey(uint64_t number);

// The key of the checkpoint after record `number`.
std::string CheckpointKey(uint64_t number);

// The number in a checkpoint's key into *number. False (and 0) for any
// other key.
bool ParseCheckpointKey(const std::string& key, uint64_t* number);

// The prefix every checkpoint's key starts with.
extern const char kCheckpointPrefix[];

}  // namespace grainmere_ledger

#endif  // GRAINMERE_LEDGER_COMMIT_RECORD_H_
