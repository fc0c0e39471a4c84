/*
 * Holds what storage backends share: one wording for failures, one check of keys, a reusable
 * aligned buffer, and default answers for optional abilities. A backend that overrides none of the
 * defaults still serves ranged reads, since the default reader turns each one into a Get on the
 * backend that made it. The other defaults refuse with kNotSupported or report nothing removed.
 */
#include "backends/backend.h"

#include <new>
#include <utility>

namespace grainmere_backends {

UncachedBuffer::~UncachedBuffer() {
  // The aligned delete must be given the alignment the block was allocated with, so alignment_ is
  // kept beside the pointer.
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t(alignment_));
}

uint8_t* UncachedBuffer::Reserve(size_t n, size_t alignment) {
  // A block aligned to 4096 also serves a request for 512, since 4096 % 512 is 0; the reverse
  // allocates anew.
  if (data_ != nullptr && capacity_ >= n && alignment_ % alignment == 0) return data_;
  void* room = ::operator new(n == 0 ? alignment : n, std::align_val_t(alignment), std::nothrow);
  // The old block is freed only once the new one is in hand, so a failed request leaves the buffer
  // and its bytes as they were.
  if (room == nullptr) return nullptr;
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t(alignment_));
  data_ = static_cast<uint8_t*>(room);
  capacity_ = n;
  alignment_ = alignment;
  return data_;
}

namespace {

// Reads through Get of the key each time.
class KeyReader final : public ObjectReader {
 public:
  KeyReader(Backend* backend, std::string key) : backend_(backend), key_(std::move(key)) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, BackendError* error) override {
    return backend_->Get(key_, offset, buffer, n, got, error);
  }

 private:
  // Not owned: the backend must outlive the reader.
  Backend* const backend_;
  const std::string key_;
};

}  // namespace

bool Backend::NewObjectReader(const std::string& key, std::unique_ptr<ObjectReader>* reader,
                              BackendError* error) {
  reader->reset();
  uint64_t size = 0;
  // The size is thrown away; Stat is asked so that a missing key fails here rather than at the
  // first read.
  if (!Stat(key, &size, error)) return false;
  reader->reset(new KeyReader(this, key));
  return true;
}

bool Backend::NewAppendObject(const std::string& key, std::unique_ptr<AppendObject>* object,
                              BackendError* error) {
  object->reset();
  return FailWith(error, BackendErrorKind::kNotSupported, "cannot grow in place", key);
}

bool Backend::GetUncached(const std::string& key, uint64_t, size_t, UncachedBuffer*,
                          const uint8_t** data, size_t* got, BackendError* error) {
  *data = nullptr;
  *got = 0;
  return FailWith(error, BackendErrorKind::kNotSupported, "cannot read past the cache", key);
}

bool Backend::RemoveScratch(uint64_t* removed, BackendError*) {
  *removed = 0;
  return true;
}

bool FailWith(BackendError* error, BackendErrorKind kind, const std::string& what,
              const std::string& key) {
  error->kind = kind;
  error->number = 0;
  error->text = what + " " + key + ": " + BackendErrorKindText(kind);
  return false;
}

const char* BackendErrorKindText(BackendErrorKind kind) {
  switch (kind) {
    case BackendErrorKind::kNone: return "no error";
    case BackendErrorKind::kNotFound: return "not found";
    case BackendErrorKind::kExists: return "exists already";
    case BackendErrorKind::kConflict: return "changed meanwhile";
    case BackendErrorKind::kBusy: return "busy";
    case BackendErrorKind::kTimedOut: return "timed out";
    case BackendErrorKind::kFull: return "no space left";
    case BackendErrorKind::kDenied: return "access denied";
    case BackendErrorKind::kInvalid: return "invalid argument";
    case BackendErrorKind::kNotSupported: return "not supported";
    case BackendErrorKind::kIo: return "input/output error";
  }
  return "unknown error";
}

bool IsValidKey(const std::string& key) {
  if (key.empty() || key.size() > 512) return false;
  size_t start = 0;
  // The bound is <= so that an empty last part is seen: for "a/" the second round starts at 2,
  // which equals the size, and finds an empty part. For "a" start becomes 2, past the size of 1,
  // and the loop ends.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    const std::string part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace grainmere_backends
