// The contract suite over S3 on the test cluster's radosgw, a prefix of a
// shared bucket a test and a bucket of its own with no prefix; and what
// only the service shows: credentials, buckets, long listings, a gateway
// that stops answering.
#include "backends/s3/s3_backend.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "tests/backends/backend_contract.h"
#include "tests/backends/cluster_support.h"

namespace grainmere_backends {
namespace {

using Clock = std::chrono::steady_clock;

// The shared cluster's gateway and credentials, for `bucket` and `prefix`.
S3Options SharedOptions(const std::string& bucket, const std::string& prefix) {
  const auto& settings = cluster::Shared();
  auto get = [&](const char* name) {
    auto it = settings.find(name);
    return it == settings.end() ? std::string() : it->second;
  };
  S3Options options;
  options.endpoint = get("AWS_ENDPOINT_URL");
  options.accessKey = get("AWS_ACCESS_KEY_ID");
  options.secretKey = get("AWS_SECRET_ACCESS_KEY");
  options.region = get("AWS_REGION");
  options.bucket = bucket;
  options.prefix = prefix;
  options.createBucket = true;
  return options;
}

// Options for a bucket of its own on a private cluster, made when missing,
// with short timeouts and two tries, for tests that stop its daemons.
S3Options PrivateOptions(const cluster::PrivateCluster& own, const std::string& bucket) {
  S3Options options;
  options.endpoint = own.Get("AWS_ENDPOINT_URL");
  options.accessKey = own.Get("AWS_ACCESS_KEY_ID");
  options.secretKey = own.Get("AWS_SECRET_ACCESS_KEY");
  options.region = own.Get("AWS_REGION");
  options.bucket = bucket;
  options.createBucket = true;
  options.timeoutSeconds = 1;
  options.attempts = 2;
  return options;
}

std::unique_ptr<Backend> Open(const S3Options& options) {
  std::unique_ptr<Backend> backend;
  BackendError error;
  EXPECT_TRUE(OpenS3Backend(options, &backend, &error)) << error.text;
  return backend;
}

// A bucket name of lower-case letters and digits that no other test uses.
std::string UniqueBucket() {
  std::string name = cluster::UniqueName("b");
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c == 'x' ? '-' : c; });
  return name;
}

class S3Harness final : public contract::BackendHarness {
 public:
  explicit S3Harness(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
  Backend* backend() override { return backend_.get(); }
  void PassTime(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

 private:
  std::unique_ptr<Backend> backend_;
};

std::unique_ptr<contract::BackendHarness> Harness(const S3Options& options) {
  std::unique_ptr<Backend> backend = Open(options);
  if (backend == nullptr) return nullptr;
  return std::unique_ptr<contract::BackendHarness>(new S3Harness(std::move(backend)));
}

}  // namespace

namespace contract {
// In a folder of a shared bucket, and at the top of a bucket of its own
// (where the lease objects share the listing with the keys).
GM_INSTANTIATE_BACKEND_CONTRACT(
    Engines,
    BackendKind{"S3", [] { return Harness(SharedOptions("grainmere-tests", cluster::UniqueName("t"))); }},
    BackendKind{"S3Bucket", [] { return Harness(SharedOptions(UniqueBucket(), "")); }});
}  // namespace contract

namespace {

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The longest a call may take with a timeout of 1 s and 2 tries: a stall
// is noticed within about two of its timeouts (libcurl looks at progress
// about once a second), and the tries are 200 ms apart.
constexpr double kBound = 6.0;

TEST(S3Backend, OpeningChecksTheBucketAndTheCredential) {
  const std::string bucket = UniqueBucket();
  S3Options options = SharedOptions(bucket, "store");
  options.createBucket = false;
  std::unique_ptr<Backend> backend;
  BackendError error;
  EXPECT_FALSE(OpenS3Backend(options, &backend, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kNotFound) << error.text;
  EXPECT_NE(error.text.find(bucket), std::string::npos) << error.text;

  options.createBucket = true;
  ASSERT_TRUE(OpenS3Backend(options, &backend, &error)) << error.text;
  EXPECT_EQ(backend->Describe(), "s3://" + bucket + "/store");
  ASSERT_TRUE(OpenS3Backend(options, &backend, &error)) << "made twice: " << error.text;

  struct {
    const char* what;
    std::function<void(S3Options*)> spoil;
    BackendErrorKind kind;
  } cases[] = {
      {"wrong secret", [](S3Options* o) { o->secretKey = "wrong" + o->secretKey.substr(5); },
       BackendErrorKind::kDenied},
      {"unknown access key", [](S3Options* o) { o->accessKey = "NOBODY0000000000000"; },
       BackendErrorKind::kDenied},
      {"bucket name", [](S3Options* o) { o->bucket = "No_Such/Bucket"; }, BackendErrorKind::kInvalid},
      {"prefix", [](S3Options* o) { o->prefix = "a//b"; }, BackendErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    S3Options spoiled = SharedOptions(bucket, "store");
    c.spoil(&spoiled);
    EXPECT_FALSE(OpenS3Backend(spoiled, &backend, &error)) << c.what;
    EXPECT_EQ(error.kind, c.kind) << c.what << ": " << error.text;
    EXPECT_EQ(error.text.find(spoiled.secretKey), std::string::npos) << c.what << ": " << error.text;
  }
}

TEST(S3Backend, AListingRunsPastOnePageAndPastTheLeaseObjects) {
  // A bucket of its own with no prefix, so that a lease object follows
  // the keys in the bucket's listing.
  std::unique_ptr<Backend> backend = Open(SharedOptions(UniqueBucket(), ""));
  ASSERT_TRUE(backend != nullptr);
  BackendError error;
  std::unique_ptr<Lease> lease;
  ASSERT_TRUE(backend->Lock("store", LockMode::kShared, 60, &lease, &error)) << error.text;
  const int count = 1010, threads = 8;
  ASSERT_EQ(contract::PutNumberedKeys(backend.get(), count, threads), 0);

  struct {
    const char* prefix;
    size_t maxKeys;
    size_t listed;
    bool more;
  } cases[] = {{"", 0, 1010, false},       {"", 1010, 1010, false}, {"", 1005, 1005, true},
               {"chunks/", 1000, 1000, true}, {"chunks/", 0, 1010, false}};
  for (const auto& c : cases) {
    std::vector<ObjectEntry> entries;
    bool more = !c.more;
    ASSERT_TRUE(backend->List(c.prefix, "", c.maxKeys, &entries, &more, &error)) << error.text;
    ASSERT_EQ(entries.size(), c.listed) << "\"" << c.prefix << "\" max " << c.maxKeys;
    EXPECT_EQ(more, c.more) << "\"" << c.prefix << "\" max " << c.maxKeys;
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(entries[i].key, contract::NumberedKey(i)) << "\"" << c.prefix << "\" max " << c.maxKeys;
    }
  }
}

TEST(S3Backend, ObjectsPastTheLimitAreRefusedAndLeaveNothing) {
  std::unique_ptr<Backend> backend =
      Open(SharedOptions("grainmere-tests", cluster::UniqueName("t")));
  ASSERT_TRUE(backend != nullptr);
  const std::vector<uint8_t> piece(1 << 20, 0x5A);
  BackendError error;
  std::unique_ptr<ObjectWriter> writer;
  ASSERT_TRUE(backend->NewObjectWriter("packs/big", &writer, &error)) << error.text;
  for (uint64_t written = 0; written < kS3MaxObjectBytes; written += piece.size()) {
    ASSERT_TRUE(writer->Append(piece.data(), piece.size(), &error)) << error.text;
  }
  EXPECT_FALSE(writer->Append(piece.data(), 1, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kInvalid) << error.text;
  writer.reset();
  uint64_t size = 0;
  EXPECT_FALSE(backend->Stat("packs/big", &size, &error));
  EXPECT_EQ(error.kind, BackendErrorKind::kNotFound) << error.text;
}

TEST(S3Backend, AStoppedGatewayFailsEveryCallWithinABoundedTime) {
  cluster::PrivateCluster own(true);
  ASSERT_TRUE(own.ok());
  std::unique_ptr<Backend> backend = Open(PrivateOptions(own, "faults"));
  ASSERT_TRUE(backend != nullptr);
  BackendError error;
  const uint8_t byte = 1;
  ASSERT_TRUE(backend->PutIfAbsent("before", &byte, 1, &error)) << error.text;

  // Paused, the gateway takes connections and never answers: timed out.
  // Gone, it refuses them: a transport failure at once.
  const int gateway = std::stoi(own.Get("GRAINMERE_CEPH_RGW_PID"));
  struct {
    int signal;
    BackendErrorKind kind;
  } faults[] = {{SIGSTOP, BackendErrorKind::kTimedOut}, {SIGKILL, BackendErrorKind::kIo}};
  for (const auto& fault : faults) {
    ASSERT_EQ(kill(gateway, fault.signal), 0);
    uint8_t buffer[1];
    size_t got = 0;
    std::vector<ObjectEntry> entries;
    bool more = false;
    std::unique_ptr<Lease> lease;
    struct {
      const char* operation;
      std::function<bool()> call;
    } calls[] = {
        {"put", [&] { return backend->PutIfAbsent("after", &byte, 1, &error); }},
        {"get", [&] { return backend->Get("before", 0, buffer, 1, &got, &error); }},
        {"list", [&] { return backend->List("", "", 0, &entries, &more, &error); }},
        {"lock", [&] { return backend->Lock("l", LockMode::kExclusive, 10, &lease, &error); }},
    };
    for (const auto& c : calls) {
      const auto start = Clock::now();
      EXPECT_FALSE(c.call()) << c.operation;
      EXPECT_EQ(error.kind, fault.kind) << c.operation << ": " << error.text;
      EXPECT_NE(error.text.find("2 tries"), std::string::npos) << c.operation << ": " << error.text;
      EXPECT_LT(SecondsSince(start), kBound) << c.operation;
    }
  }
}

TEST(S3Backend, AFullClusterFailsPutsWithinABoundedTimeAndKeepsWhatItHas) {
  // An OSD of 32 MiB reports itself full a moment after passing 95%; the
  // gateway then holds writes rather than refusing them.
  cluster::PrivateCluster own(true, 32u << 20);
  ASSERT_TRUE(own.ok());
  std::unique_ptr<Backend> backend = Open(PrivateOptions(own, "full"));
  ASSERT_TRUE(backend != nullptr);
  const std::vector<uint8_t> pack(4u << 20, 0x44);
  BackendError error;
  int stored = 0;
  const auto start = Clock::now();
  while (SecondsSince(start) < 30) {
    const auto put = Clock::now();
    if (!backend->PutIfAbsent("packs/" + std::to_string(stored), pack.data(), pack.size(), &error)) {
      EXPECT_LT(SecondsSince(put), kBound);
      break;
    }
    ++stored;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(error.kind, BackendErrorKind::kTimedOut) << error.text;
  // The gateway still answers reads: the message says the storage is full.
  EXPECT_NE(error.text.find("its storage is likely full"), std::string::npos) << error.text;
  EXPECT_GE(stored, 7);
  std::vector<uint8_t> back(pack.size());
  size_t got = 0;
  ASSERT_TRUE(backend->Get("packs/0", 0, back.data(), back.size(), &got, &error)) << error.text;
  EXPECT_TRUE(back == pack);
}

}  // namespace
}  // namespace grainmere_backends
