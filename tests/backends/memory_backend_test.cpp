// The contract suite over the in-memory backend, whose leases run on a
// clock the tests move; and what only the memory backend promises.
#include "backends/memory_backend.h"

#include "tests/backends/backend_contract.h"

namespace grainmere_backends {
namespace {

class MemoryHarness final : public contract::BackendHarness {
 public:
  MemoryHarness() : backend_(NewMemoryBackend(&clock_)) {}
  Backend* backend() override { return backend_.get(); }
  void PassTime(uint32_t milliseconds) override { clock_.Advance(milliseconds); }

 private:
  ManualClock clock_;  // declared first: the backend's leases run on it
  std::unique_ptr<Backend> backend_;
};

}  // namespace

namespace contract {
GM_INSTANTIATE_BACKEND_CONTRACT(Backends, BackendKind{"Memory", [] {
                                  return std::unique_ptr<BackendHarness>(new MemoryHarness);
                                }});
}  // namespace contract

namespace {

TEST(MemoryBackend, WritersAndLeasesOutliveTheBackendObject) {
  ManualClock clock;
  std::unique_ptr<Backend> backend = NewMemoryBackend(&clock);
  BackendError error;
  std::unique_ptr<ObjectWriter> writer;
  std::unique_ptr<Lease> lease;
  ASSERT_TRUE(backend->NewObjectWriter("packs/p", &writer, &error)) << error.text;
  ASSERT_TRUE(backend->Lock("locks/store", LockMode::kExclusive, 5, &lease, &error)) << error.text;
  backend.reset();

  const uint8_t byte = 1;
  EXPECT_TRUE(writer->Append(&byte, 1, &error)) << error.text;
  EXPECT_TRUE(writer->Finish(&error)) << error.text;
  EXPECT_TRUE(lease->Renew(&error)) << error.text;
  clock.Advance(6000);
  EXPECT_FALSE(lease->Check(&error));
  EXPECT_EQ(error.kind, BackendErrorKind::kNotFound);
}

}  // namespace
}  // namespace grainmere_backends
