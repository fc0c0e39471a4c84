// Packs grown in memory and written whole: numbers claimed ahead stay one
// job's each, two jobs beginning packs in turn meet at few numbers, a
// claim put ahead that failed is put again, and a pack reads back the same
// from memory and, once written, from the engine.
#include "store/whole_pack_backend.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/faulty_backend.h"
#include "backends/memory_backend.h"
#include "store/pack_store.h"

namespace grainmere_host {
namespace {

using grainmere_backends::AppendObject;
using grainmere_backends::Backend;
using grainmere_backends::BackendError;
using grainmere_backends::BackendErrorKind;

// The pack store's numbering: the key after pack n's is pack n + 1's.
std::string NextKey(const std::string& key) {
  for (uint32_t n = 1; n < 5000; ++n) {
    if (PackStore::PackKey(n) == key) return PackStore::PackKey(n + 1);
  }
  return "";
}

// Begins the first free pack above *highest, as the pack store does: the
// number begun into *highest, or 0 when none of the next 1000 is free.
uint32_t BeginNext(WholePackBackend* packs, uint32_t* highest, std::unique_ptr<AppendObject>* object) {
  for (uint32_t n = *highest + 1; n < *highest + 1000; ++n) {
    BackendError error;
    if (packs->NewAppendObject(PackStore::PackKey(n), object, &error)) return *highest = n;
    EXPECT_EQ(error.kind, BackendErrorKind::kExists) << error.text;
  }
  return 0;
}

TEST(WholePackBackend, TwoJobsClaimingAheadNeverBeginTheSameNumber) {
  // Turns of the two jobs: each begins its next pack in its turn above the
  // highest it began itself, as the pack store does, so that it races for
  // the very numbers the other took or claimed ahead. Job a's engine answers late, so that b
  // takes the numbers a's claims ahead are still on their way for.
  const std::vector<std::string> schedules = {"ababababab", "aaabbbaaabbb", "abbbbbaaaa", "aaaaaab"};
  for (const std::string& schedule : schedules) {
    std::shared_ptr<Backend> fresh(grainmere_backends::NewMemoryBackend().release());
    auto late = std::make_shared<grainmere_backends::FaultyBackend>(fresh.get());
    late->Delay(grainmere_backends::kOpPut, 10);
    std::map<char, std::unique_ptr<WholePackBackend>> jobs;
    jobs['a'].reset(new WholePackBackend(late, SealedPackOptions(), NextKey));
    jobs['b'].reset(new WholePackBackend(fresh, SealedPackOptions(), NextKey));
    std::map<char, uint32_t> highest;  // each job's own highest begun
    std::map<uint32_t, char> begunBy;
    for (char job : schedule) {
      std::unique_ptr<AppendObject> object;
      const uint32_t n = BeginNext(jobs[job].get(), &highest[job], &object);
      ASSERT_NE(n, 0u) << schedule;
      EXPECT_TRUE(begunBy.emplace(n, job).second) << schedule << ": pack " << n << " begun twice";
    }
  }
}

TEST(WholePackBackend, TwoJobsBeginningPacksInTurnMeetAtFewNumbers) {
  // Without passing numbers over, the two would lose a claim to each other
  // at nearly every pack, each loss a put that waits for the engine.
  std::unique_ptr<Backend> engine = grainmere_backends::NewMemoryBackend();
  std::atomic<uint64_t> claims{0};
  std::map<char, std::unique_ptr<WholePackBackend>> jobs;
  for (char job : {'a', 'b'}) {
    auto counted = std::make_shared<grainmere_backends::FaultyBackend>(engine.get());
    counted->BeforePut([&claims](const std::string& key, const uint8_t*, size_t) {
      if (key.rfind(kClaimPrefix, 0) == 0) ++claims;
    });
    jobs[job].reset(new WholePackBackend(counted, SealedPackOptions(), NextKey));
  }
  std::map<char, uint32_t> highest;
  std::map<uint32_t, char> begunBy;
  constexpr int kTurns = 40;
  for (int turn = 0; turn < kTurns; ++turn) {
    for (char job : {'a', 'b'}) {
      std::unique_ptr<AppendObject> object;
      const uint32_t n = BeginNext(jobs[job].get(), &highest[job], &object);
      ASSERT_NE(n, 0u);
      EXPECT_TRUE(begunBy.emplace(n, job).second) << "pack " << n << " begun twice";
    }
  }
  jobs.clear();  // the last claims put ahead are in
  // One claim a pack (and one put ahead past each job's last), and a few
  // lost.
  EXPECT_LE(claims.load(), 2u * kTurns + 2 + 4);
}

TEST(WholePackBackend, AClaimPutAheadThatFailedIsPutAgain) {
  std::unique_ptr<Backend> memory = grainmere_backends::NewMemoryBackend();
  auto faulty = std::make_shared<grainmere_backends::FaultyBackend>(memory.get());
  // The second put is the claim of pack 2, put ahead once pack 1 is begun.
  faulty->FailNth(2, grainmere_backends::kOpPut, BackendErrorKind::kIo);
  {
    WholePackBackend packs(faulty, SealedPackOptions(), NextKey);
    std::unique_ptr<AppendObject> object;
    BackendError error;
    ASSERT_TRUE(packs.NewAppendObject(PackStore::PackKey(1), &object, &error)) << error.text;
    ASSERT_TRUE(packs.NewAppendObject(PackStore::PackKey(2), &object, &error)) << error.text;
    EXPECT_TRUE(faulty->Fired());
  }
  uint64_t size = 0;
  BackendError error;
  EXPECT_TRUE(memory->Stat(kClaimPrefix + PackStore::PackKey(2), &size, &error))
      << "pack 2 begun without its claim";
}

TEST(WholePackBackend, APackReadsTheSameFromMemoryAndOnceWrittenFromTheEngine) {
  std::shared_ptr<Backend> engine(grainmere_backends::NewMemoryBackend().release());
  WholePackBackend packs(engine, SealedPackOptions(), NextKey);
  const std::string key = PackStore::PackKey(1);
  std::unique_ptr<AppendObject> object;
  BackendError error;
  ASSERT_TRUE(packs.NewAppendObject(key, &object, &error)) << error.text;
  // Appends, a write past the end (the gap reads as zeros) and one over
  // bytes written before.
  const struct {
    uint64_t offset;
    std::string bytes;
  } writes[] = {{0, "header"}, {6, "entry one"}, {20, "far"}, {6, "ENTRY"}};
  std::string expected;
  for (const auto& write : writes) {
    ASSERT_TRUE(object->WriteAt(write.offset, reinterpret_cast<const uint8_t*>(write.bytes.data()),
                                write.bytes.size(), &error))
        << error.text;
    if (expected.size() < write.offset + write.bytes.size()) expected.resize(write.offset + write.bytes.size());
    expected.replace(write.offset, write.bytes.size(), write.bytes);
  }
  auto readBack = [&](const char* when) {
    std::string read(expected.size() + 4, '?');
    size_t got = 0;
    ASSERT_TRUE(packs.Get(key, 0, &read[0], read.size(), &got, &error)) << when << ": " << error.text;
    read.resize(got);
    EXPECT_EQ(read, expected) << when;
  };
  readBack("growing");
  object.reset();  // ended: handed to the pack writer
  ASSERT_TRUE(packs.WaitAcknowledged(&error)) << error.text;
  readBack("written");
  std::string stored(expected.size(), '?');
  size_t got = 0;
  ASSERT_TRUE(engine->Get(key, 0, &stored[0], stored.size(), &got, &error)) << error.text;
  EXPECT_EQ(stored, expected);
}

}  // namespace
}  // namespace grainmere_host
