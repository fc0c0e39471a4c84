// The contract suite over RADOS on the test cluster, one namespace a test;
// and what only the engine shows: limits, two clients at once, daemons
// that stop answering, a refused credential.
#include "backends/rados/rados_backend.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "tests/backends/backend_contract.h"
#include "tests/backends/cluster_support.h"

namespace grainmere_backends {
namespace {

using Clock = std::chrono::steady_clock;

// A store in a namespace of its own of the shared cluster's pool.
RadosOptions SharedOptions(const std::string& nameSpace) {
  const auto& settings = cluster::Shared();
  RadosOptions options;
  auto get = [&](const char* name) {
    auto it = settings.find(name);
    return it == settings.end() ? std::string() : it->second;
  };
  options.confPath = get("CEPH_CONF");
  options.pool = get("GRAINMERE_RADOS_POOL");
  options.nameSpace = nameSpace;
  return options;
}

// A failure to open is recorded but does not stop the test, so callers check the result for null
// before using it.
std::unique_ptr<Backend> Open(const RadosOptions& options) {
  std::unique_ptr<Backend> backend;
  BackendError error;
  EXPECT_TRUE(OpenRadosBackend(options, &backend, &error)) << error.text;
  return backend;
}

class RadosHarness final : public contract::BackendHarness {
 public:
  explicit RadosHarness(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
  Backend* backend() override { return backend_.get(); }
  // Sleeps for real: unlike the in-memory backend, this one is handed no clock that a test could
  // move forward.
  void PassTime(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

 private:
  std::unique_ptr<Backend> backend_;
};

}  // namespace

namespace contract {
// The factory opens a newly named namespace at each call, so that objects and locks left by one
// harness cannot meet those of the next in the shared pool.
GM_INSTANTIATE_BACKEND_CONTRACT(Engines, BackendKind{"Rados", []() -> std::unique_ptr<BackendHarness> {
                                  std::unique_ptr<Backend> backend =
                                      Open(SharedOptions(cluster::UniqueName("t")));
                                  if (backend == nullptr) return nullptr;
                                  return std::unique_ptr<BackendHarness>(
                                      new RadosHarness(std::move(backend)));
                                }});
}  // namespace contract

namespace {

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(RadosBackend, TwoClientsShareObjectsAndExcludeEachOther) {
  const RadosOptions options = SharedOptions(cluster::UniqueName("t"));
  // Both are opened with the same options, namespace included: the checks below depend on each
  // client seeing what the other stored and locked.
  std::unique_ptr<Backend> first = Open(options), second = Open(options);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  BackendError error;
  const uint8_t byte = 7;
  ASSERT_TRUE(first->PutIfAbsent("records/1", &byte, 1, &error)) << error.text;
  EXPECT_FALSE(second->PutIfAbsent("records/1", &byte, 1, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kExists) << error.text;
  std::vector<ObjectEntry> entries;
  bool more = true;
  ASSERT_TRUE(second->List("records/", "", 0, &entries, &more, &error)) << error.text;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "records/1");

  std::unique_ptr<Lease> lease, other;
  ASSERT_TRUE(first->Lock("prune", LockMode::kExclusive, 30, &lease, &error)) << error.text;
  EXPECT_FALSE(second->Lock("prune", LockMode::kShared, 30, &other, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kBusy) << error.text;
  ASSERT_TRUE(lease->Release(&error)) << error.text;
  ASSERT_TRUE(second->Lock("prune", LockMode::kShared, 30, &other, &error)) << error.text;
  // A shared holder on one client never passes for another's.
  ASSERT_TRUE(first->Lock("prune", LockMode::kShared, 30, &lease, &error)) << error.text;
  // Both clients now hold the lock shared. Giving up one hold must take away that one alone: the
  // first client's lease still checks out, while the released one reports kNotFound.
  ASSERT_TRUE(other->Release(&error)) << error.text;
  EXPECT_TRUE(lease->Check(&error)) << error.text;
  EXPECT_FALSE(other->Check(&error));
  EXPECT_EQ(error.kind, BackendErrorKind::kNotFound) << error.text;
}

TEST(RadosBackend, AListingRunsPastOneIndexRequest) {
  std::unique_ptr<Backend> backend = Open(SharedOptions(cluster::UniqueName("t")));
  ASSERT_TRUE(backend != nullptr);
  const int count = 1100, threads = 8;
  ASSERT_EQ(contract::PutNumberedKeys(backend.get(), count, threads), 0);

  // Of the 1100 keys, a limit of 0 means no limit and lists them all. A limit of 1050 cuts the
  // listing short, so more is true. A limit of 1100 is reached exactly with nothing left over, so
  // more must be false.
  struct {
    size_t maxKeys;
    size_t listed;
    bool more;
  } cases[] = {{0, 1100, false}, {1050, 1050, true}, {1100, 1100, false}};
  for (const auto& c : cases) {
    std::vector<ObjectEntry> entries;
    // Starts as the opposite of what is expected, so a List that never sets it fails the case.
    bool more = !c.more;
    BackendError error;
    ASSERT_TRUE(backend->List("chunks/", "", c.maxKeys, &entries, &more, &error)) << error.text;
    ASSERT_EQ(entries.size(), c.listed) << "max " << c.maxKeys;
    EXPECT_EQ(more, c.more) << "max " << c.maxKeys;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Comparing by position catches a key lost, repeated or out of order where one index request
      // ends and the next begins. It asserts, so one slip does not bring a failure for each key
      // after it.
      ASSERT_EQ(entries[i].key, contract::NumberedKey(i)) << "max " << c.maxKeys;
    }
  }
}

TEST(RadosBackend, ObjectsPastTheLimitAreRefusedAndLeaveNothing) {
  std::unique_ptr<Backend> backend = Open(SharedOptions(cluster::UniqueName("t")));
  ASSERT_TRUE(backend != nullptr);
  // One byte over the limit. The accepted cases below use the same buffer with a shorter length.
  const std::vector<uint8_t> big(kRadosMaxObjectBytes + 1, 0x5A);
  BackendError error;
  EXPECT_FALSE(backend->PutIfAbsent("packs/big", big.data(), big.size(), &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kInvalid) << error.text;

  std::unique_ptr<ObjectWriter> writer;
  ASSERT_TRUE(backend->NewObjectWriter("packs/big", &writer, &error)) << error.text;
  // Filling the writer exactly to the limit is allowed, and one byte more is refused: the limit
  // counts the sum of the appends, not the size of a single one.
  ASSERT_TRUE(writer->Append(big.data(), kRadosMaxObjectBytes, &error)) << error.text;
  EXPECT_FALSE(writer->Append(big.data(), 1, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kInvalid) << error.text;
  // The writer goes away without Finish, so nothing may appear under its key.
  writer.reset();
  uint64_t size = 0;
  EXPECT_FALSE(backend->Stat("packs/big", &size, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kNotFound) << error.text;

  // The largest object goes through whole.
  ASSERT_TRUE(backend->PutIfAbsent("packs/largest", big.data(), kRadosMaxObjectBytes, &error))
      << error.text;
  ASSERT_TRUE(backend->Stat("packs/largest", &size, &error)) << error.text;
  EXPECT_EQ(size, kRadosMaxObjectBytes);
}

TEST(RadosBackend, ARefusedCredentialIsDenied) {
  // The cluster's configuration with a keyring whose admin key is wrong.
  const auto& settings = cluster::Shared();
  // Has to stop the test here, since at() below throws when the setting is missing.
  ASSERT_FALSE(settings.empty());
  char dir[] = "/tmp/ceph-denied-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/ceph.conf", keyring = std::string(dir) + "/keyring";
  {
    // The braces close both streams, so the new configuration is written out in full before the
    // client opens it.
    std::ifstream in(settings.at("CEPH_CONF"));
    std::ofstream out(conf);
    std::string line;
    while (std::getline(in, line)) {
      // Only a line that begins with "keyring =" is changed. The rest is copied, so the client
      // still finds the real cluster and the key is the one thing that can turn it away.
      out << (line.rfind("keyring =", 0) == 0 ? "keyring = " + keyring : line) << "\n";
    }
    std::ofstream(keyring) << "[client.admin]\n\tkey = AQBnbFxlAAAAABAAYWFhYWFhYWFhYWFhYWFhYQ==\n";
  }
  // A fixed namespace is enough, as the connection is expected to fail before anything is stored.
  RadosOptions options = SharedOptions("denied");
  options.confPath = conf;
  options.timeoutSeconds = 5;
  std::unique_ptr<Backend> backend;
  BackendError error;
  const auto start = Clock::now();
  EXPECT_FALSE(OpenRadosBackend(options, &backend, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kDenied) << error.text;
  // The 5 second timeout plus 3 seconds of slack.
  EXPECT_LT(SecondsSince(start), 8.0);
  // The error text must not quote the key from the keyring.
  EXPECT_EQ(error.text.find("AQBnbFxl"), std::string::npos) << error.text;
  std::remove(conf.c_str());
  std::remove(keyring.c_str());
  rmdir(dir);
}

TEST(RadosBackend, StoppedDaemonsFailCallsWithinTheTimeout) {
  // Its own cluster, because the daemons killed below would be gone for the other tests too. The
  // gateway is left out, as the calls here go to RADOS directly.
  cluster::PrivateCluster own(false);
  ASSERT_TRUE(own.ok());
  RadosOptions options;
  options.confPath = own.Get("CEPH_CONF");
  options.pool = own.Get("GRAINMERE_RADOS_POOL");
  options.nameSpace = "faults";
  options.timeoutSeconds = 1;
  std::unique_ptr<Backend> backend = Open(options);
  ASSERT_TRUE(backend != nullptr);
  BackendError error;
  const uint8_t byte = 1;
  // Shows that the cluster worked before the kill, and gives get and stat an object that exists,
  // so that a missing key cannot be the reason they fail.
  ASSERT_TRUE(backend->PutIfAbsent("before", &byte, 1, &error)) << error.text;

  // The only OSD gone: every call that needs it times out, none hangs.
  ASSERT_EQ(kill(std::stoi(own.Get("GRAINMERE_CEPH_OSD_PID")), SIGKILL), 0);
  uint8_t buffer[1];
  size_t got = 0;
  uint64_t size = 0;
  std::vector<ObjectEntry> entries;
  bool more = false;
  std::unique_ptr<Lease> lease;
  struct {
    const char* operation;
    std::function<bool()> call;
  } calls[] = {
      {"put", [&] { return backend->PutIfAbsent("after", &byte, 1, &error); }},
      {"get", [&] { return backend->Get("before", 0, buffer, 1, &got, &error); }},
      {"stat", [&] { return backend->Stat("before", &size, &error); }},
      {"list", [&] { return backend->List("", "", 0, &entries, &more, &error); }},
      {"lock", [&] { return backend->Lock("l", LockMode::kExclusive, 10, &lease, &error); }},
  };
  for (const auto& c : calls) {
    const auto start = Clock::now();
    EXPECT_FALSE(c.call()) << c.operation;
    EXPECT_EQ(error.kind, BackendErrorKind::kTimedOut) << c.operation << ": " << error.text;
    // With a timeout of 1 second this leaves 2 seconds of slack for each call, timed on its own.
    EXPECT_LT(SecondsSince(start), 3.0) << c.operation;
  }

  // The monitor gone as well: a new connection gives up in time.
  ASSERT_EQ(kill(std::stoi(own.Get("GRAINMERE_CEPH_MON_PID")), SIGKILL), 0);
  const auto start = Clock::now();
  std::unique_ptr<Backend> late;
  // Opens a second backend with the same options, since the first one already had its connection
  // before the monitor died.
  EXPECT_FALSE(OpenRadosBackend(options, &late, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kTimedOut) << error.text;
  EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(RadosBackend, AFullClusterRefusesWritesAsFullAndKeepsWhatItHas) {
  // An OSD of 32 MiB: it reports itself full a moment after passing 95%.
  cluster::PrivateCluster own(false, 32u << 20);
  ASSERT_TRUE(own.ok());
  RadosOptions options;
  options.confPath = own.Get("CEPH_CONF");
  options.pool = own.Get("GRAINMERE_RADOS_POOL");
  options.nameSpace = "full";
  options.timeoutSeconds = 5;
  std::unique_ptr<Backend> backend = Open(options);
  ASSERT_TRUE(backend != nullptr);
  // Packs of 4 MiB against 32 MiB: seven take 28 MiB, and the eighth reaches 32 and so passes the
  // 95% mark at 30.4.
  const std::vector<uint8_t> pack(4u << 20, 0x33);
  BackendError error;
  int stored = 0;
  const auto start = Clock::now();
  // The time limit ends the loop if no put is ever refused.
  while (SecondsSince(start) < 30) {
    const auto put = Clock::now();
    if (!backend->PutIfAbsent("packs/" + std::to_string(stored), pack.data(), pack.size(), &error)) {
      // Well below the 5 second timeout, so a put that merely waited until it timed out would not
      // pass for a refusal.
      EXPECT_LT(SecondsSince(put), 1.0) << "a full cluster refuses at once";
      break;
    }
    ++stored;
    // Gives the OSD time to report its state before the next put, as that report comes after the
    // write that filled it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(error.kind, BackendErrorKind::kFull) << error.text;
  // Seven packs fit below the mark, so a refusal before that would have come too early.
  EXPECT_GE(stored, 7);
  uint64_t size = 0;
  // The count was not raised for the refused put, so it still names that put's key, which must not
  // exist.
  EXPECT_FALSE(backend->Stat("packs/" + std::to_string(stored), &size, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kNotFound) << error.text;
  std::vector<uint8_t> back(pack.size());
  size_t got = 0;
  // Being full stops writes only: the first pack must still be readable and unchanged.
  ASSERT_TRUE(backend->Get("packs/0", 0, back.data(), back.size(), &got, &error)) << error.text;
  EXPECT_TRUE(back == pack);
}

}  // namespace
}  // namespace grainmere_backends
