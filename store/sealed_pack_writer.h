// Packs for stores on object engines, which cannot append to an object:
// entries gather in memory into the open pack, which is sealed once the
// next entry would take it past its target size and written whole, under
// a random key, while the next pack fills. At most a set number of packs
// are being written at once; nothing of a pack is visible before all of
// it is. The entries' own bytes (their encoding) are the caller's.
#ifndef GRAINMERE_STORE_SEALED_PACK_WRITER_H_
#define GRAINMERE_STORE_SEALED_PACK_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.h"

namespace grainmere_host {

// Where an entry was put.
struct SealedPlace {
  std::string key;      // the pack's key
  uint64_t offset = 0;  // the entry's first byte in the pack
};

// A pack written whole.
struct SealedPack {
  std::string key;
  uint64_t size = 0;
};

// How packs are cut and written.
struct SealedPackOptions {
  uint64_t targetBytes = 16ull << 20;  // a pack is sealed before an entry takes it past this
  uint64_t maxBytes = 64ull << 20;     // no entry may be larger (the engines' object limit)
  unsigned inFlight = 8;               // packs being written at once, at least 1
  std::string prefix = "packs/";       // keys are prefix + 32 hex digits + ".pack"
};

// Fills and writes packs to *backend, which must outlive it. One thread
// calls Add and Flush; the writes run on threads of their own.
class SealedPackWriter {
 public:
  SealedPackWriter(grainmere_backends::Backend* backend, SealedPackOptions options);
  // Waits for the packs sealed already to be written; an open pack not
  // flushed is dropped (nothing of it is written).
  ~SealedPackWriter();
  SealedPackWriter(const SealedPackWriter&) = delete;
  SealedPackWriter& operator=(const SealedPackWriter&) = delete;

  // Appends data[0, n) to the open pack, sealing it first when the entry
  // would take it past the target; *place says where the entry will be.
  // True on success; false with *error when the entry is larger than
  // maxBytes (kInvalid) or a pack's write has failed already, and from
  // then on every call fails.
  bool Add(const uint8_t* data, size_t n, SealedPlace* place, grainmere_backends::BackendError* error);

  // Writes `bytes`, a whole pack filled elsewhere, under `key` like a
  // sealed one (waiting while as many packs as may be are in flight); the
  // open pack is left as it is. True once queued; false with *error when a
  // pack's write has failed already.
  bool Submit(std::string key, std::shared_ptr<const std::vector<uint8_t>> bytes,
              grainmere_backends::BackendError* error);

  // Seals the open pack, waits until every pack is written and the
  // backend acknowledges them, and moves the packs written since the last
  // Flush into *written. True on success; false with *error (the first
  // failure) otherwise, and then no pack of this writer may be named.
  bool Flush(std::vector<SealedPack>* written, grainmere_backends::BackendError* error);

 private:
  struct Pending;
  bool Seal(grainmere_backends::BackendError* error);
  void Work();
  bool NewKey(std::string* key, grainmere_backends::BackendError* error);

  grainmere_backends::Backend* backend_;
  SealedPackOptions options_;
  std::string openKey_;         // empty: no open pack
  std::vector<uint8_t> open_;   // open_[0, size) holds the open pack's entries

  std::mutex mutex_;            // guards what follows
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Pending>> queue_;  // sealed, not yet taken by a worker
  unsigned busy_ = 0;           // packs queued or being written
  bool stopping_ = false;       // the workers end once the queue is empty
  std::vector<std::thread> workers_;  // at most inFlight, started as packs come
  std::vector<SealedPack> written_;
  grainmere_backends::BackendError failure_;  // the first failure; kNone while none
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_SEALED_PACK_WRITER_H_
