// The contract every backend keeps (backends/backend.h), as one suite of
// tests that runs over each kind of backend. A file instantiates it for a
// kind by handing it a way to open a fresh, empty store of that kind:
//
//   GM_INSTANTIATE_BACKEND_CONTRACT(Backends, BackendKind{"Memory", OpenMemory});
//
// The tests themselves are in backend_contract_test.cpp, which every test
// program that instantiates the suite compiles in.
#ifndef GRAINMERE_TESTS_BACKENDS_BACKEND_CONTRACT_H_
#define GRAINMERE_TESTS_BACKENDS_BACKEND_CONTRACT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backends/backend.h"

namespace grainmere_backends {
namespace contract {

// One store of the kind under test, for one test.
class BackendHarness {
 public:
  virtual ~BackendHarness() = default;
  // The backend: empty when the test starts, live as long as the harness.
  virtual Backend* backend() = 0;
  // Lets `milliseconds` of lease time pass, by moving a clock the backend's
  // leases run on or by sleeping.
  virtual void PassTime(uint32_t milliseconds) = 0;
};

// A kind of backend the suite runs over.
struct BackendKind {
  // Names the instantiation in test names: letters and digits only.
  std::string name;
  // Opens a fresh, empty store that no other test uses. Returns null (after
  // reporting why through a GoogleTest failure) when it cannot.
  std::function<std::unique_ptr<BackendHarness>()> open;
  // False when the backend answers CompareAndSwap with kNotSupported.
  bool compareAndSwap = true;
};

// The suite's fixture: harness() is the store opened for the running test.
class BackendContract : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    harness_ = GetParam().open();
    ASSERT_TRUE(harness_ != nullptr) << "could not open a " << GetParam().name << " store";
  }
  Backend* backend() { return harness_->backend(); }
  BackendHarness* harness() { return harness_.get(); }

 private:
  std::unique_ptr<BackendHarness> harness_;
};

// GoogleTest's name for one instantiation: the kind's name.
inline std::string BackendKindName(const ::testing::TestParamInfo<BackendKind>& info) {
  return info.param.name;
}

// The key "chunks/NNNNN" of number i, for tests of long listings.
std::string NumberedKey(size_t i);

// Puts one-byte objects under NumberedKey(0) .. NumberedKey(count - 1)
// into `backend` from `threads` threads at once. The number of puts that
// failed (0 when all succeeded).
int PutNumberedKeys(Backend* backend, int count, int threads);

}  // namespace contract
}  // namespace grainmere_backends

// Runs the whole contract suite over the kinds given (BackendKind values),
// under the test-name prefix `prefix`. Use it inside namespace
// grainmere_backends::contract.
#define GM_INSTANTIATE_BACKEND_CONTRACT(prefix, ...) \
  INSTANTIATE_TEST_SUITE_P(prefix, BackendContract, ::testing::Values(__VA_ARGS__), BackendKindName)

#endif  // GRAINMERE_TESTS_BACKENDS_BACKEND_CONTRACT_H_
