// The backend a store on an object engine writes its packs through. The
// engines keep objects whole and cannot grow them in place, while the pack
// store grows a pack entry by entry: here a pack being grown lives in
// memory, readable at once, and once it is done (the pack store ends it)
// it is written whole, put-if-absent, by a SealedPackWriter with several
// packs in flight. WaitAcknowledged returns once every ended pack is
// written and acknowledged, so that no record names a pack that is not
// whole in the engine.
//
// Pack numbers are claimed before a pack is begun: the new object `key`
// first puts the empty object kClaimPrefix + key, put-if-absent, so that
// of two hosts beginning the same number one gets kExists and takes the
// next. Claims are never removed, so a number is never used twice, not
// even after prune deleted its pack. Given the pack store's next key, the
// claim of the number after the one just begun is put ahead, while the
// pack fills, so that beginning the next pack seldom waits for the engine;
// the number the job ends without using stays claimed, as a dead job's.
// A job that loses a claim to another passes over a random stretch of
// the numbers after it, which the other job goes on with.
//
// Every other call goes to the engine's backend unchanged.
#ifndef GRAINMERE_STORE_WHOLE_PACK_BACKEND_H_
#define GRAINMERE_STORE_WHOLE_PACK_BACKEND_H_

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "store/sealed_pack_writer.h"

namespace grainmere_host {

// The prefix of the claims of pack numbers.
extern const char kClaimPrefix[];

// Thread-safe, as every backend.
class WholePackBackend final : public grainmere_backends::Backend {
 public:
  // The key the pack store begins after `key` when nothing else took it;
  // empty when there is none.
  using NextKey = std::function<std::string(const std::string& key)>;

  // Over `engine`, writing packs with `options` (its prefix unused: keys
  // are the pack store's); with `nextKey`, claims the next pack's number
  // ahead of its beginning.
  WholePackBackend(std::shared_ptr<grainmere_backends::Backend> engine, SealedPackOptions options,
                   NextKey nextKey = NextKey());
  ~WholePackBackend() override;

  // The engine's backend beneath.
  grainmere_backends::Backend* engine() const { return engine_.get(); }

  std::string Describe() const override { return engine_->Describe(); }
  bool PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                   grainmere_backends::BackendError* error) override;
  bool NewObjectWriter(const std::string& key, std::unique_ptr<grainmere_backends::ObjectWriter>* writer,
                       grainmere_backends::BackendError* error) override;
  // A pack not yet written whole is read from memory.
  bool Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
           grainmere_backends::BackendError* error) override;
  bool Stat(const std::string& key, uint64_t* size, grainmere_backends::BackendError* error) override;
  bool Delete(const std::string& key, grainmere_backends::BackendError* error) override;
  bool List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
            std::vector<grainmere_backends::ObjectEntry>* entries, bool* more,
            grainmere_backends::BackendError* error) override;
  bool CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected, const uint8_t* data,
                      size_t n, grainmere_backends::BackendError* error) override;
  bool Lock(const std::string& name, grainmere_backends::LockMode mode, uint32_t leaseSeconds,
            std::unique_ptr<grainmere_backends::Lease>* lease,
            grainmere_backends::BackendError* error) override;
  // Waits for every ended pack to be written whole, then for the engine.
  // Once a pack's write failed, this and every later call fail.
  bool WaitAcknowledged(grainmere_backends::BackendError* error) override;
  bool NewObjectReader(const std::string& key, std::unique_ptr<grainmere_backends::ObjectReader>* reader,
                       grainmere_backends::BackendError* error) override;
  // Claims `key`'s number and begins the pack in memory; kExists when the
  // number is claimed already (by any host, at any time), and for the
  // stretch of 64 to 255 numbers after one whose claim another job won,
  // which this job passes over (without asking the engine) so that two
  // jobs beginning packs at once do not meet at every number.
  bool NewAppendObject(const std::string& key, std::unique_ptr<grainmere_backends::AppendObject>* object,
                       grainmere_backends::BackendError* error) override;
  bool RemoveScratch(uint64_t* removed, grainmere_backends::BackendError* error) override;

  // A pack's bytes in memory, shared by its writer, its readers and the
  // pack writer until it is written whole.
  struct Held;

 private:
  // `options` with the pack writer's `written` letting go of the pack
  // in memory.
  static SealedPackOptions WithWritten(SealedPackOptions options, WholePackBackend* owner);
  // Hands the finished pack `key` to the pack writer.
  void Finished(const std::string& key, const std::shared_ptr<Held>& held);
  // The pack `key` in memory; null when it is not (any more).
  std::shared_ptr<Held> FindHeld(const std::string& key);
  // Puts the claim of `key` and waits for it, or takes the one put ahead
  // for it. True once `key` is this job's; false with *error (kExists:
  // another job's).
  bool Claim(const std::string& key, grainmere_backends::BackendError* error);

  std::shared_ptr<grainmere_backends::Backend> engine_;
  uint64_t targetBytes_;  // the size packs are ended before
  std::mutex mutex_;  // guards held_
  std::map<std::string, std::shared_ptr<Held>> held_;  // begun and not yet written whole
  // After held_: its writing threads let go of packs there until it ends.
  SealedPackWriter writer_;
  NextKey nextKey_;
  std::mutex claimMutex_;  // guards what follows: one claim ahead at a time
  std::string aheadKey_;   // the key claimed ahead; empty: none
  std::future<grainmere_backends::BackendError> ahead_;  // its result (kNone: claimed)
  std::string passUntil_;  // keys below it are passed over (after a lost claim); empty: none
  std::mt19937 random_{std::random_device{}()};  // the length of a stretch passed over
  friend class HeldPackObject;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_WHOLE_PACK_BACKEND_H_
