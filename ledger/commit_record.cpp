/*
 * Turns a commit record or checkpoint into one flat byte string and back, and builds the keys such
 * objects are stored under. EncodeRecord and DecodeRecord share one layout: a 61-byte fixed head,
 * the host name, a length-prefixed payload and a closing SHA-256, so a change to either must be
 * matched in the other. Decoding checks size, magic and hash before it reads a field, and hands
 * over a result only once every check has passed. The functions keep no state between calls.
 */
#include "ledger/commit_record.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>

#include "protocol/little_endian.h"

namespace grainmere_ledger {
namespace {

// Spelled as single characters so that there is no terminating NUL and sizeof gives exactly the 8
// bytes written.
constexpr char kMagic[8] = {'G', 'M', 'R', 'E', 'C', 'R', 'D', '1'};
constexpr char kRecordPrefix[] = "records/";
constexpr size_t kNumberDigits = 16;
// Magic, number, kind, nonce, base, epoch, next id, host length.
constexpr size_t kNonceBytes = 16;
constexpr size_t kFixedHead = 8 + 8 + 1 + kNonceBytes + 8 + 8 + 8 + 4;
constexpr size_t kHashBytes = SHA256_DIGEST_LENGTH;
// The kind byte's bit that says the payload is a list of parts.
constexpr uint8_t kInPartsBit = 0x80;

// Zero padding to 16 lowercase hex digits makes keys under one prefix sort as text in number
// order: 256 becomes 0000000000000100, after 00000000000000ff.
std::string NumberedKey(const char* prefix, uint64_t number) {
  char digits[kNumberDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
  return std::string(prefix) + digits;
}

bool Refuse(std::string* why, const char* text, CommitRecord* record) {
  *record = CommitRecord();
  *why = text;
  return false;
}

}  // namespace

// The header's extern declaration gives this const array external linkage; without it the name
// would be local to this file.
const char kCheckpointPrefix[] = "checkpoints/";

bool NewNonce(std::array<uint8_t, 16>* nonce) {
  return RAND_bytes(nonce->data(), static_cast<int>(nonce->size())) == 1;
}

std::vector<uint8_t> EncodeRecord(const CommitRecord& record) {
  // out[0, body) holds the record's fields, out[body, body + hash) their hash.
  const size_t body = kFixedHead + record.host.size() + 8 + record.payload.size();
  std::vector<uint8_t> out(body + kHashBytes);
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  grainmere::WriteUint64LE(p + 8, record.number);
  // Kinds stay below 0x80, so the flag shares their byte without clashing: a prune (3) kept in
  // parts is written as 0x83.
  p[16] = static_cast<uint8_t>(static_cast<uint8_t>(record.kind) | (record.inParts ? kInPartsBit : 0));
  std::memcpy(p + 17, record.nonce.data(), kNonceBytes);
  grainmere::WriteUint64LE(p + 33, record.base);
  grainmere::WriteUint64LE(p + 41, record.epoch);
  grainmere::WriteUint64LE(p + 49, record.nextSnapshotId);
  grainmere::WriteUint32LE(p + 57, static_cast<uint32_t>(record.host.size()));
  size_t at = kFixedHead;
  if (!record.host.empty()) std::memcpy(p + at, record.host.data(), record.host.size());
  at += record.host.size();
  grainmere::WriteUint64LE(p + at, record.payload.size());
  at += 8;
  if (!record.payload.empty()) std::memcpy(p + at, record.payload.data(), record.payload.size());
  // Must come last, since the hash covers every byte before it, lengths included.
  SHA256(p, body, p + body);
  return out;
}

bool DecodeRecord(const uint8_t* data, size_t n, CommitRecord* record, std::string* why) {
  *record = CommitRecord();
  why->clear();
  // The least size is 61 + 8 + 32 = 101 bytes, an empty host and payload; it also keeps the
  // subtractions from n below from wrapping.
  if (n < kFixedHead + 8 + kHashBytes) return Refuse(why, "too short for a record", record);
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return Refuse(why, "not a commit record", record);
  uint8_t hash[kHashBytes];
  SHA256(data, n - kHashBytes, hash);
  if (std::memcmp(hash, data + n - kHashBytes, kHashBytes) != 0) {
    return Refuse(why, "its hash does not match its bytes", record);
  }
  // Past the hash check the lengths were written by an encoder, but they
  // are still checked against n so that no read leaves the buffer.
  const uint8_t* p = data + sizeof kMagic;
  CommitRecord out;
  out.number = grainmere::ReadUint64LE(p);
  const uint8_t kind = p[8] & static_cast<uint8_t>(~kInPartsBit);
  out.inParts = (p[8] & kInPartsBit) != 0;
  std::memcpy(out.nonce.data(), p + 9, kNonceBytes);
  out.base = grainmere::ReadUint64LE(p + 25);
  out.epoch = grainmere::ReadUint64LE(p + 33);
  out.nextSnapshotId = grainmere::ReadUint64LE(p + 41);
  const uint64_t hostLength = grainmere::ReadUint32LE(p + 49);
  const size_t body = n - kHashBytes;
  size_t at = kFixedHead;
  if (kind < static_cast<uint8_t>(RecordKind::kSnapshot) ||
      kind > static_cast<uint8_t>(RecordKind::kDamage)) {
    return Refuse(why, "of an unknown kind", record);
  }
  // Cannot wrap, as body is at least 69 here. With n = 101 it leaves 0, so only an empty host
  // passes.
  if (hostLength > body - at - 8) return Refuse(why, "its host name runs past its end", record);
  out.host.assign(reinterpret_cast<const char*>(data + at), hostLength);
  at += hostLength;
  const uint64_t payloadLength = grainmere::ReadUint64LE(data + at);
  at += 8;
  // Equality, not just a bound, so stray bytes between payload and hash are refused too.
  if (payloadLength != body - at) return Refuse(why, "its payload length does not match its size", record);
  out.payload.assign(data + at, data + body);
  out.kind = static_cast<RecordKind>(kind);
  *record = std::move(out);
  return true;
}

std::string RecordKey(uint64_t number) { return NumberedKey(kRecordPrefix, number); }

std::string CheckpointKey(uint64_t number) { return NumberedKey(kCheckpointPrefix, number); }

bool ParseCheckpointKey(const std::string& key, uint64_t* number) {
  *number = 0;
  // sizeof works because the array is defined above in this file; the header's declaration alone
  // gives no size.
  const size_t prefix = sizeof kCheckpointPrefix - 1;
  if (key.size() != prefix + kNumberDigits || key.compare(0, prefix, kCheckpointPrefix) != 0) {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = prefix; i < key.size(); ++i) {
    const char c = key[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      // Uppercase digits are refused, so a number has just the one key that CheckpointKey gives
      // it.
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    // Sixteen digits of 4 bits fill 64 bits exactly, so this cannot overflow.
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  *number = value;
  return true;
}

}  // namespace grainmere_ledger
