#include "store/whole_pack_backend.h"


#include <algorithm>
#include <cstring>
#include <utility>

namespace grainmere_host {

using grainmere_backends::BackendError;
using grainmere_backends::BackendErrorKind;

const char kClaimPrefix[] = "claims/";

namespace {
// How many numbers a job passes over after losing a claim to another.
constexpr uint32_t kPassMin = 64;
constexpr uint32_t kPassMax = 255;
}  // namespace

struct WholePackBackend::Held {
  std::mutex mutex;  // guards bytes
  std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
};

namespace {

// Reads of a pack held in memory; it stays readable after it is written.
class HeldPackReader final : public grainmere_backends::ObjectReader {
 public:
  explicit HeldPackReader(std::shared_ptr<WholePackBackend::Held> held) : held_(std::move(held)) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, BackendError*) override {
    *got = 0;
    std::lock_guard<std::mutex> lock(held_->mutex);
    const std::vector<uint8_t>& bytes = *held_->bytes;
    if (offset >= bytes.size()) return true;
    *got = static_cast<size_t>(std::min<uint64_t>(n, bytes.size() - offset));
    std::memcpy(buffer, bytes.data() + offset, *got);
    return true;
  }

 private:
  std::shared_ptr<WholePackBackend::Held> held_;
};

}  // namespace

SealedPackOptions WholePackBackend::WithWritten(SealedPackOptions options, WholePackBackend* owner) {
  // A pack written whole is read from the engine from then on: its memory
  // goes back for the packs that follow, rather than staying until the
  // commit.
  options.written = [owner](const std::string& key) {
    std::lock_guard<std::mutex> lock(owner->mutex_);
    owner->held_.erase(key);
  };
  return options;
}

// A pack grown in memory; handed to the pack writer when destroyed.
class HeldPackObject final : public grainmere_backends::AppendObject {
 public:
  HeldPackObject(WholePackBackend* owner, std::string key, std::shared_ptr<WholePackBackend::Held> held)
      : owner_(owner), key_(std::move(key)), held_(std::move(held)) {}
  ~HeldPackObject() override { owner_->Finished(key_, held_); }

  bool WriteAt(uint64_t offset, const uint8_t* data, size_t n, BackendError* error) override {
    std::lock_guard<std::mutex> lock(held_->mutex);
    std::vector<uint8_t>& bytes = *held_->bytes;
    if (offset + n > bytes.max_size()) {
      return grainmere_backends::FailWith(error, BackendErrorKind::kInvalid, "cannot write", key_);
    }
    // The pack store writes a pack front to back: the common case appends
    // without filling the new room with zeros first.
    if (offset == bytes.size()) {
      bytes.insert(bytes.end(), data, data + n);
      return true;
    }
    if (bytes.size() < offset + n) bytes.resize(static_cast<size_t>(offset + n));
    std::memcpy(bytes.data() + offset, data, n);
    return true;
  }
  size_t UncachedAlignment() const override { return 0; }
  bool WriteUncachedAt(uint64_t, const uint8_t*, size_t, BackendError* error) override {
    return grainmere_backends::FailWith(error, BackendErrorKind::kNotSupported, "cannot write uncached", key_);
  }

 private:
  WholePackBackend* owner_;
  std::string key_;
  std::shared_ptr<WholePackBackend::Held> held_;
};

WholePackBackend::WholePackBackend(std::shared_ptr<grainmere_backends::Backend> engine,
                                   SealedPackOptions options, NextKey nextKey)
    : engine_(std::move(engine)),
      targetBytes_(options.targetBytes),
      writer_(engine_.get(), WithWritten(std::move(options), this)),
      nextKey_(std::move(nextKey)) {}

WholePackBackend::~WholePackBackend() {
  // A claim still on its way ends before the engine may go.
  std::lock_guard<std::mutex> lock(claimMutex_);
  if (ahead_.valid()) ahead_.wait();
}

bool WholePackBackend::Claim(const std::string& key, BackendError* error) {
  static const uint8_t kNothing = 0;
  std::lock_guard<std::mutex> lock(claimMutex_);
  bool claimed = false;
  if (ahead_.valid()) {
    const BackendError result = ahead_.get();
    // Put ahead for another key (the pack store skipped a number), the
    // claim is left as a dead job's; one that failed is put again below,
    // which gives the failure of its own.
    claimed = aheadKey_ == key && result.kind == BackendErrorKind::kNone;
    aheadKey_.clear();
  }
  // Numbers passed over after a claim lost to another job: taken for this
  // job's purposes, without asking the engine.
  if (!claimed && !passUntil_.empty() && key < passUntil_) {
    error->kind = BackendErrorKind::kExists;
    error->text = "pack number " + key + " is passed over";
    return false;
  }
  if (!claimed && !engine_->PutIfAbsent(kClaimPrefix + key, &kNothing, 0, error)) {
    // Another job began this number: it goes on with the numbers after it,
    // and this one leaves a random stretch of them to it rather than
    // meeting it at every number, each losing in turn.
    if (error->kind == BackendErrorKind::kExists && nextKey_) {
      std::uniform_int_distribution<uint32_t> stretch(kPassMin, kPassMax);
      std::string until = key;
      for (uint32_t i = stretch(random_); i > 0 && !until.empty(); --i) until = nextKey_(until);
      passUntil_ = until;
    }
    return false;
  }
  if (nextKey_) aheadKey_ = nextKey_(key);
  if (!aheadKey_.empty()) {
    grainmere_backends::Backend* engine = engine_.get();
    const std::string claim = kClaimPrefix + aheadKey_;
    ahead_ = std::async(std::launch::async, [engine, claim] {
      BackendError failed;
      if (engine->PutIfAbsent(claim, &kNothing, 0, &failed)) failed = BackendError();
      return failed;
    });
  }
  return true;
}

std::shared_ptr<WholePackBackend::Held> WholePackBackend::FindHeld(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = held_.find(key);
  return found != held_.end() ? found->second : nullptr;
}

void WholePackBackend::Finished(const std::string& key, const std::shared_ptr<Held>& held) {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  {
    std::lock_guard<std::mutex> lock(held->mutex);
    bytes = held->bytes;
  }
  // A failure here is the pack writer's first failure, which the next
  // WaitAcknowledged reports: nothing may name this pack then.
  BackendError ignored;
  writer_.Submit(key, std::move(bytes), &ignored);
}

bool WholePackBackend::PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                                   BackendError* error) {
  return engine_->PutIfAbsent(key, data, n, error);
}

bool WholePackBackend::NewObjectWriter(const std::string& key,
                                       std::unique_ptr<grainmere_backends::ObjectWriter>* writer,
                                       BackendError* error) {
  return engine_->NewObjectWriter(key, writer, error);
}

bool WholePackBackend::Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
                           BackendError* error) {
  std::shared_ptr<Held> held = FindHeld(key);
  if (held != nullptr) return HeldPackReader(held).ReadAt(offset, buffer, n, got, error);
  return engine_->Get(key, offset, buffer, n, got, error);
}

bool WholePackBackend::Stat(const std::string& key, uint64_t* size, BackendError* error) {
  std::shared_ptr<Held> held = FindHeld(key);
  if (held != nullptr) {
    std::lock_guard<std::mutex> lock(held->mutex);
    *size = held->bytes->size();
    return true;
  }
  return engine_->Stat(key, size, error);
}

bool WholePackBackend::Delete(const std::string& key, BackendError* error) {
  return engine_->Delete(key, error);
}

bool WholePackBackend::List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
                            std::vector<grainmere_backends::ObjectEntry>* entries, bool* more,
                            BackendError* error) {
  return engine_->List(prefix, startAfter, maxKeys, entries, more, error);
}

bool WholePackBackend::CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected,
                                      const uint8_t* data, size_t n, BackendError* error) {
  return engine_->CompareAndSwap(key, expected, data, n, error);
}

bool WholePackBackend::Lock(const std::string& name, grainmere_backends::LockMode mode, uint32_t leaseSeconds,
                            std::unique_ptr<grainmere_backends::Lease>* lease, BackendError* error) {
  return engine_->Lock(name, mode, leaseSeconds, lease, error);
}

bool WholePackBackend::WaitAcknowledged(BackendError* error) {
  std::vector<SealedPack> written;
  if (!writer_.Flush(&written, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SealedPack& pack : written) held_.erase(pack.key);
  return true;
}

bool WholePackBackend::NewObjectReader(const std::string& key,
                                       std::unique_ptr<grainmere_backends::ObjectReader>* reader,
                                       BackendError* error) {
  std::shared_ptr<Held> held = FindHeld(key);
  if (held != nullptr) {
    reader->reset(new HeldPackReader(std::move(held)));
    return true;
  }
  return engine_->NewObjectReader(key, reader, error);
}

bool WholePackBackend::NewAppendObject(const std::string& key,
                                       std::unique_ptr<grainmere_backends::AppendObject>* object,
                                       BackendError* error) {
  if (!Claim(key, error)) return false;
  auto held = std::make_shared<Held>();
  // A pack grows to about its target; its room is had once.
  held->bytes->reserve(static_cast<size_t>(targetBytes_));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[key] = held;
  }
  object->reset(new HeldPackObject(this, key, std::move(held)));
  return true;
}

bool WholePackBackend::RemoveScratch(uint64_t* removed, BackendError* error) {
  return engine_->RemoveScratch(removed, error);
}

}  // namespace grainmere_host
