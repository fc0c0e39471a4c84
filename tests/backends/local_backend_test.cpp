// The contract suite over a local folder and over the fault-injecting
// wrapper (over a local folder and over memory), and what only those two
// promise: a lock file removed or replaced
// is a lost lease, and faults fire on the call they were set for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <thread>

#include "backends/faulty_backend.h"
#include "backends/local_backend.h"
#include "backends/memory_backend.h"
#include "tests/backends/backend_contract.h"

namespace grainmere_backends {
namespace {

// A fresh folder under $TMPDIR, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/grainmere-backend-XXXXXX";
    path_ = mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class LocalHarness final : public contract::BackendHarness {
 public:
  LocalHarness() : backend_(folder_.path()) {}
  Backend* backend() override { return &backend_; }
  void PassTime(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  const std::string& folder() const { return folder_.path(); }

 private:
  ScratchFolder folder_;  // declared first: removed after the backend
  LocalBackend backend_;
};

// The in-memory backend, its leases on a clock the test moves.
class MemoryHarness final : public contract::BackendHarness {
 public:
  MemoryHarness() : backend_(NewMemoryBackend(&clock_)) {}
  Backend* backend() override { return backend_.get(); }
  void PassTime(uint32_t milliseconds) override { clock_.Advance(milliseconds); }

 private:
  ManualClock clock_;  // declared first: the backend's leases run on it
  std::unique_ptr<Backend> backend_;
};

// The wrapper with no fault set must keep the whole contract, over either.
template <typename Base>
class FaultyHarness final : public contract::BackendHarness {
 public:
  FaultyHarness() : faulty_(base_.backend()) {}
  Backend* backend() override { return &faulty_; }
  void PassTime(uint32_t milliseconds) override { base_.PassTime(milliseconds); }

 private:
  Base base_;
  FaultyBackend faulty_;
};

}  // namespace

namespace contract {
GM_INSTANTIATE_BACKEND_CONTRACT(
    LocalBackends,
    BackendKind{"Local", [] { return std::unique_ptr<BackendHarness>(new LocalHarness); }},
    BackendKind{"Faulty",
                [] { return std::unique_ptr<BackendHarness>(new FaultyHarness<LocalHarness>); }},
    BackendKind{"FaultyMemory",
                [] { return std::unique_ptr<BackendHarness>(new FaultyHarness<MemoryHarness>); }});
}  // namespace contract

namespace {

TEST(LocalBackend, ALockFileRemovedOrReplacedIsALostLease) {
  // What a person may do to the lock file while a job holds it.
  struct {
    const char* what;
    bool replace;
  } cases[] = {{"removed", false}, {"replaced", true}};
  for (const auto& c : cases) {
    LocalHarness harness;
    Backend* backend = harness.backend();
    BackendError error;
    std::unique_ptr<Lease> held, taker;
    ASSERT_TRUE(backend->Lock("store", LockMode::kShared, 60, &held, &error)) << error.text;
    ASSERT_TRUE(held->Check(&error)) << error.text;

    const std::string path = harness.folder() + "/locks/store.lock";
    ASSERT_EQ(std::remove(path.c_str()), 0) << c.what;
    if (c.replace) {
      std::FILE* file = std::fopen(path.c_str(), "w");
      ASSERT_NE(file, nullptr) << c.what;
      std::fclose(file);
    }
    EXPECT_FALSE(held->Check(&error)) << c.what;
    EXPECT_EQ(error.kind, BackendErrorKind::kNotFound) << c.what << ": " << error.text;
    EXPECT_NE(error.text.find(c.what), std::string::npos) << error.text;
    // Another job now takes the lock alone; the holder cannot win it back.
    ASSERT_TRUE(backend->Lock("store", LockMode::kExclusive, 60, &taker, &error))
        << c.what << ": " << error.text;
    EXPECT_FALSE(held->Renew(&error)) << c.what;
    EXPECT_FALSE(held->Check(&error)) << c.what;
    EXPECT_TRUE(taker->Check(&error)) << c.what << ": " << error.text;
  }
}

TEST(LocalBackend, TheFolderLayoutOfAStoreIsKept) {
  LocalHarness harness;
  Backend* backend = harness.backend();
  BackendError error;
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_TRUE(backend->PutIfAbsent("packs/00000001.pack", bytes, sizeof bytes, &error))
      << error.text;
  std::unique_ptr<Lease> lease;
  ASSERT_TRUE(backend->Lock("store", LockMode::kShared, 60, &lease, &error)) << error.text;
  for (const char* file : {"/packs/00000001.pack", "/locks/store.lock"})
    EXPECT_EQ(access((harness.folder() + file).c_str(), F_OK), 0) << file;
  // The folders of locks and scratch take no objects.
  for (const char* key : {"locks/x", "tmp/x"}) {
    EXPECT_FALSE(backend->PutIfAbsent(key, bytes, sizeof bytes, &error)) << key;
    EXPECT_EQ(error.kind, BackendErrorKind::kInvalid) << key;
  }
}

TEST(LocalBackend, AnAppendObjectIsReadableAsItGrowsAndDurableWhenAcknowledged) {
  LocalHarness harness;
  Backend* backend = harness.backend();
  BackendError error;
  std::unique_ptr<AppendObject> object;
  ASSERT_TRUE(backend->NewAppendObject("packs/00000007.pack", &object, &error)) << error.text;
  std::unique_ptr<AppendObject> again;
  EXPECT_FALSE(backend->NewAppendObject("packs/00000007.pack", &again, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kExists);

  std::vector<uint8_t> bytes(3 * 4096 + 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(object->WriteAt(0, bytes.data(), 100, &error)) << error.text;
  std::vector<uint8_t> got(bytes.size());
  size_t n = 0;
  ASSERT_TRUE(backend->Get("packs/00000007.pack", 0, got.data(), got.size(), &n, &error));
  EXPECT_EQ(n, 100u);
  ASSERT_TRUE(object->WriteAt(100, bytes.data() + 100, bytes.size() - 100, &error)) << error.text;
  EXPECT_TRUE(backend->WaitAcknowledged(&error)) << error.text;

  // Read past the page cache, from an offset inside an alignment unit to
  // past the end: the bytes asked for, short at the end.
  UncachedBuffer buffer;
  const uint8_t* data = nullptr;
  if (backend->GetUncached("packs/00000007.pack", 4000, bytes.size(), &buffer, &data, &n, &error)) {
    ASSERT_EQ(n, bytes.size() - 4000);
    EXPECT_EQ(std::vector<uint8_t>(data, data + n),
              std::vector<uint8_t>(bytes.begin() + 4000, bytes.end()));
  } else {
    EXPECT_EQ(error.kind, BackendErrorKind::kNotSupported) << error.text;
  }
}

TEST(FaultyBackend, TheNthCallOfTheChosenOperationsFailsOnceOrFromThenOn) {
  struct {
    bool always;
    int failures;  // of five puts, the third onwards or the third alone
  } cases[] = {{false, 1}, {true, 3}};
  for (const auto& c : cases) {
    LocalHarness local;
    FaultyBackend faulty(local.backend());
    faulty.FailNth(3, kOpPut | kOpDelete, BackendErrorKind::kFull, c.always);
    BackendError error;
    const uint8_t byte = 1;
    int failures = 0;
    for (int i = 1; i <= 5; ++i) {
      uint64_t size = 0;
      // Stats are not among the operations chosen: they never fail.
      EXPECT_FALSE(faulty.Stat("k/" + std::to_string(i), &size, &error));
      EXPECT_EQ(error.kind, BackendErrorKind::kNotFound);
      if (faulty.PutIfAbsent("k/" + std::to_string(i), &byte, 1, &error)) continue;
      ++failures;
      EXPECT_EQ(error.kind, BackendErrorKind::kFull);
      EXPECT_GE(i, 3);
      // A failed put reaches nothing.
      EXPECT_FALSE(local.backend()->Stat("k/" + std::to_string(i), &size, &error)) << i;
    }
    EXPECT_EQ(failures, c.failures) << c.always;
    EXPECT_TRUE(faulty.Fired());
    EXPECT_EQ(faulty.Calls(kOpPut), 5u);
  }
}

TEST(FaultyBackend, ABrokenLeaseLetsItsLockGoAndIsLostToItsHolder) {
  LocalHarness local;
  FaultyBackend faulty(local.backend());
  BackendError error;
  std::unique_ptr<Lease> held, taker;
  ASSERT_TRUE(faulty.Lock("store", LockMode::kShared, 60, &held, &error)) << error.text;
  EXPECT_FALSE(faulty.Lock("store", LockMode::kExclusive, 60, &taker, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kBusy);

  faulty.BreakLeases();
  ASSERT_TRUE(faulty.Lock("store", LockMode::kExclusive, 60, &taker, &error)) << error.text;
  for (bool renew : {false, true}) {
    EXPECT_FALSE(renew ? held->Renew(&error) : held->Check(&error)) << renew;
    EXPECT_EQ(error.kind, BackendErrorKind::kNotFound) << renew;
  }
  EXPECT_TRUE(held->Release(&error)) << error.text;
  EXPECT_TRUE(taker->Check(&error)) << error.text;
}

}  // namespace
}  // namespace grainmere_backends
