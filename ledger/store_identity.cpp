/*
 * Writes and reads the small text object that names a store: a format line, then "name=value"
 * lines, each ended by a line break. Creation checks the settings before it draws a random id,
 * puts the whole text in one conditional write, and hands the id back only after the backend has
 * acknowledged it. Reading fetches the object whole, splits it into lines and fills a local copy,
 * so a failed read leaves the caller with a blank identity. Both directions depend on the same
 * key, format line and id length, so a change to the layout must be made on both sides.
 */
#include "ledger/store_identity.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ledger/whole_object.h"

namespace grainmere_ledger {
namespace {

using grainmere_backends::BackendError;
using grainmere_backends::BackendErrorKind;

// The first line of `config`; the lines after it are "name=value".
constexpr char kIdentityFormat[] = "grainmere-store-config 1";
constexpr size_t kIdBytes = 16;

bool Fail(LedgerError* error, LedgerErrorKind kind, std::string text,
          const BackendError& backend = BackendError()) {
  error->kind = kind;
  error->backend = backend;
  error->text = std::move(text);
  return false;
}

// A line break inside a value would start a line of its own: a chunker of "cdc\nid=x" would read
// back as a second id, and the later one wins. An empty value passes.
bool IsIdentityValue(const std::string& value) {
  for (char c : value) {
    if (c == '\n' || c == '=') return false;
  }
  return true;
}

}  // namespace

const char kIdentityKey[] = "config";

bool CreateStoreIdentity(grainmere_backends::Backend* backend, StoreIdentity* identity, LedgerError* error) {
  *error = LedgerError();
  // Cleared before the first check, so every failure below leaves the id empty.
  identity->id.clear();
  if (!IsIdentityValue(identity->chunker) || !IsIdentityValue(identity->compression) ||
      !IsIdentityValue(identity->minSegment)) {
    return Fail(error, LedgerErrorKind::kRefused, "a setting holds a line break or \"=\"");
  }
  unsigned char random[kIdBytes];
  if (RAND_bytes(random, sizeof random) != 1) {
    return Fail(error, LedgerErrorKind::kBackend, "no random bytes for the store's id");
  }
  std::string id;
  for (unsigned char byte : random) {
    // Two digits and the terminating zero. The padding matters: byte 10 becomes "0a", so 16 bytes
    // make exactly the 32 digits ReadStoreIdentity insists on.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    id += hex;
  }
  const std::string text = std::string(kIdentityFormat) + "\nid=" + id +
                           "\nchunker=" + identity->chunker +
                           "\ncompression=" + identity->compression +
                           (identity->minSegment.empty() ? std::string() : "\nmin-segment=" + identity->minSegment) +
                           "\n";
  BackendError putError;
  // The conditional put itself decides who creates the store, so of two hosts trying at once one
  // gets kExists instead of overwriting the other's id.
  if (!backend->PutIfAbsent(kIdentityKey, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            &putError)) {
    if (putError.kind == BackendErrorKind::kExists) {
      return Fail(error, LedgerErrorKind::kRefused,
                  "a store exists in " + backend->Describe() + " already", putError);
    }
    return Fail(error, LedgerErrorKind::kBackend, putError.text, putError);
  }
  if (!backend->WaitAcknowledged(&putError)) {
    return Fail(error, LedgerErrorKind::kBackend, putError.text, putError);
  }
  identity->id = id;
  return true;
}

bool ReadStoreIdentity(grainmere_backends::Backend* backend, StoreIdentity* identity, LedgerError* error) {
  *error = LedgerError();
  *identity = StoreIdentity();
  std::vector<uint8_t> bytes;
  BackendError readError;
  if (!ReadWholeObject(backend, kIdentityKey, &bytes, &readError)) {
    if (readError.kind == BackendErrorKind::kNotFound) {
      return Fail(error, LedgerErrorKind::kRefused, "no store in " + backend->Describe(), readError);
    }
    return Fail(error, LedgerErrorKind::kBackend, readError.text, readError);
  }
  const std::string text(bytes.begin(), bytes.end());
  const std::string damaged = "the store's config in " + backend->Describe() + " is not one of ours";
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // A last line without its line break counts as damage, which catches text cut off mid-line.
    if (end == std::string::npos) return Fail(error, LedgerErrorKind::kDamaged, damaged);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.empty() || lines[0] != kIdentityFormat) return Fail(error, LedgerErrorKind::kDamaged, damaged);
  StoreIdentity read;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Split at the first "=", so "id=ab" gives "id" and "ab"; an empty line has none and is
    // damage.
    const size_t equals = lines[i].find('=');
    if (equals == std::string::npos) return Fail(error, LedgerErrorKind::kDamaged, damaged);
    const std::string name = lines[i].substr(0, equals);
    const std::string value = lines[i].substr(equals + 1);
    // Names this version does not know are kept for later versions.
    if (name == "id") read.id = value;
    if (name == "chunker") read.chunker = value;
    if (name == "compression") read.compression = value;
    if (name == "min-segment") read.minSegment = value;
  }
  // A missing id line leaves the id empty, so it fails the length check here too.
  if (read.id.size() != 2 * kIdBytes || read.id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Fail(error, LedgerErrorKind::kDamaged, damaged);
  }
  *identity = read;
  return true;
}

}  // namespace grainmere_ledger
