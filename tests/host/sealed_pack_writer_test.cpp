// Packs sealed at their target size and written whole: where entries
// land, the largest entry, a failed write, and how many writes run at once.
#include "store/sealed_pack_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "backends/faulty_backend.h"
#include "backends/memory_backend.h"

namespace grainmere_host {
namespace {

using grainmere_backends::Backend;
using grainmere_backends::BackendError;
using grainmere_backends::BackendErrorKind;

// Bytes go up by 7 from the seed and wrap at 256: seed 1 gives 1, 8, 15. Entries with different
// seeds differ at every common index, so a read that returns another pack's first entry does not
// match.
std::vector<uint8_t> Entry(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST(SealedPackWriter, EntriesLandInPacksSealedBeforeTheyPassTheTarget) {
  std::unique_ptr<Backend> backend = grainmere_backends::NewMemoryBackend();
  SealedPackOptions options;
  options.targetBytes = 1000;
  options.maxBytes = 2000;
  options.inFlight = 2;
  SealedPackWriter writer(backend.get(), options);
  // Packs: {400, 400}, {300}, {1000}, {50}, {1500}: an entry that would
  // pass the target starts a new pack, and one larger than the target
  // (but not the limit) is a pack alone.
  const size_t sizes[] = {400, 400, 300, 1000, 50, 1500};
  // Each place is kept with its bytes, because the contents can only be compared once Flush has
  // had every pack written.
  std::vector<std::pair<SealedPlace, std::vector<uint8_t>>> entries;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    SealedPlace place;
    BackendError error;
    std::vector<uint8_t> bytes = Entry(sizes[i], static_cast<uint8_t>(i));
    ASSERT_TRUE(writer.Add(bytes.data(), bytes.size(), &place, &error)) << error.text;
    entries.emplace_back(place, bytes);
  }
  std::vector<SealedPack> written;
  BackendError error;
  ASSERT_TRUE(writer.Flush(&written, &error)) << error.text;
  // Sorted, so that the check does not depend on the order in which Flush lists the packs.
  std::vector<uint64_t> packSizes;
  for (const SealedPack& pack : written) packSizes.push_back(pack.size);
  std::sort(packSizes.begin(), packSizes.end());
  // 800 is 400 + 400; the 300 would have made 1100. An entry of exactly 1000 still fits the
  // target, but the 50 after it would not. The sizes are plain sums of the entries, so a pack
  // carries no bytes of its own.
  EXPECT_EQ(packSizes, (std::vector<uint64_t>{50, 300, 800, 1000, 1500}));
  for (const auto& entry : entries) {
    std::vector<uint8_t> read(entry.second.size());
    size_t got = 0;
    // Read through the backend and not the writer: the key and offset that Add gave out must be
    // enough to find the entry.
    ASSERT_TRUE(backend->Get(entry.first.key, entry.first.offset, read.data(), read.size(), &got, &error))
        << entry.first.key << ": " << error.text;
    EXPECT_EQ(read, entry.second) << entry.first.key << " at " << entry.first.offset;
  }
  // A second flush with nothing added writes nothing.
  ASSERT_TRUE(writer.Flush(&written, &error)) << error.text;
  // The vector still held the five packs of the first flush, so being empty shows that Flush
  // replaces the list and does not append to it.
  EXPECT_TRUE(written.empty());
}

TEST(SealedPackWriter, AnEntryPastTheLimitIsRefusedAndTheWriterGoesOn) {
  std::unique_ptr<Backend> backend = grainmere_backends::NewMemoryBackend();
  SealedPackOptions options;
  options.targetBytes = 100;
  options.maxBytes = 200;
  SealedPackWriter writer(backend.get(), options);
  SealedPlace place;
  BackendError error;
  // 201 is one byte past maxBytes, the smallest size that must be refused.
  const std::vector<uint8_t> big = Entry(201, 1), small = Entry(10, 2);
  EXPECT_FALSE(writer.Add(big.data(), big.size(), &place, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kInvalid);
  EXPECT_TRUE(place.key.empty());
  EXPECT_TRUE(writer.Add(small.data(), small.size(), &place, &error)) << error.text;
  std::vector<SealedPack> written;
  ASSERT_TRUE(writer.Flush(&written, &error)) << error.text;
  ASSERT_EQ(written.size(), 1u);
  // Ten bytes in a single pack: nothing of the refused entry got into it.
  EXPECT_EQ(written[0].size, 10u);
}

// Writes may still be running when Add returns, so the failure can surface in a later Add or only
// in Flush. The loop takes either, stopping at the first Add that fails.
TEST(SealedPackWriter, AFailedWriteFailsTheFlushAndEveryLaterAdd) {
  for (uint64_t n : {1, 2, 5}) {
    std::unique_ptr<Backend> memory = grainmere_backends::NewMemoryBackend();
    grainmere_backends::FaultyBackend faults(memory.get());
    faults.FailNth(n, grainmere_backends::kOpPut, BackendErrorKind::kFull);
    SealedPackOptions options;
    options.targetBytes = 100;
    options.inFlight = 3;
    SealedPackWriter writer(&faults, options);
    BackendError error;
    bool added = true;
    // Two entries of 60 would pass the target of 100, so each gets a pack alone: eight adds make
    // up to eight puts, enough to reach the fifth.
    const std::vector<uint8_t> bytes = Entry(60, 3);
    for (int i = 0; i < 8 && added; ++i) {
      SealedPlace place;
      added = writer.Add(bytes.data(), bytes.size(), &place, &error);
    }
    std::vector<SealedPack> written;
    EXPECT_FALSE(writer.Flush(&written, &error)) << "put " << n;
    EXPECT_EQ(error.kind, BackendErrorKind::kFull) << "put " << n << ": " << error.text;
    // Even with n = 5, where earlier puts can have succeeded, a failed flush lists no packs.
    EXPECT_TRUE(written.empty()) << "put " << n;
    SealedPlace place;
    // The failure sticks: reporting it from Flush does not clear it.
    EXPECT_FALSE(writer.Add(bytes.data(), bytes.size(), &place, &error)) << "put " << n;
  }
}

// Forwards to a backend and counts the puts running at once, each held
// for a while so that they can overlap.
class ConcurrentPuts final : public Backend {
 public:
  // The inner backend is borrowed and must outlive this object.
  explicit ConcurrentPuts(Backend* inner) : inner_(inner) {}
  // Atomic because puts arrive from several threads at once.
  std::atomic<int> running{0};
  std::atomic<int> most{0};

  std::string Describe() const override { return inner_->Describe(); }
  bool PutIfAbsent(const std::string& key, const uint8_t* data, size_t n, BackendError* error) override {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3 and seen =
    // 2, if another thread stores 4 first, seen becomes 4 and the loop ends without lowering it.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Slept while counted as running. A put into memory could otherwise end before the next began,
    // and `most` might stay at 1 although overlap was allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ok = inner_->PutIfAbsent(key, data, n, error);
    --running;
    return ok;
  }
  // Only PutIfAbsent is counted; packs sent through this call would leave `most` at 0.
  bool NewObjectWriter(const std::string& key, std::unique_ptr<grainmere_backends::ObjectWriter>* writer,
                       BackendError* error) override {
    return inner_->NewObjectWriter(key, writer, error);
  }
  bool Get(const std::string& key, uint64_t offset, void* buffer, size_t n, size_t* got,
           BackendError* error) override {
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
  bool Lock(const std::string& name, grainmere_backends::LockMode mode, uint32_t leaseSeconds,
            std::unique_ptr<grainmere_backends::Lease>* lease, BackendError* error) override {
    return inner_->Lock(name, mode, leaseSeconds, lease, error);
  }
  bool WaitAcknowledged(BackendError* error) override { return inner_->WaitAcknowledged(error); }

 private:
  Backend* inner_;
};

TEST(SealedPackWriter, NoMorePacksAreWrittenAtOnceThanAllowed) {
  for (unsigned inFlight : {1u, 4u}) {
    std::unique_ptr<Backend> memory = grainmere_backends::NewMemoryBackend();
    ConcurrentPuts counting(memory.get());
    SealedPackOptions options;
    options.targetBytes = 100;
    options.inFlight = inFlight;
    SealedPackWriter writer(&counting, options);
    // Exactly the target size, so each entry fills a pack and twelve adds give twelve puts.
    const std::vector<uint8_t> bytes = Entry(100, 4);
    BackendError error;
    for (int i = 0; i < 12; ++i) {
      SealedPlace place;
      ASSERT_TRUE(writer.Add(bytes.data(), bytes.size(), &place, &error)) << error.text;
    }
    std::vector<SealedPack> written;
    ASSERT_TRUE(writer.Flush(&written, &error)) << error.text;
    EXPECT_EQ(written.size(), 12u) << inFlight;
    // Read after Flush, when all the puts are over and the maximum is final.
    EXPECT_LE(counting.most.load(), static_cast<int>(inFlight));
    // With room for several, several ran at once: the packs do not wait
    // for each other.
    if (inFlight > 1) {
      // More than one, not exactly four: how many puts overlap depends on how the threads are
      // scheduled.
      EXPECT_GT(counting.most.load(), 1);
    }
  }
}

}  // namespace
}  // namespace grainmere_host
