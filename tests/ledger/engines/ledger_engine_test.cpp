// The commit protocol on RADOS and S3, on the test cluster: every host a
// client of its own, one namespace (RADOS) or prefix (S3) a test. What
// only the engines show: conditional puts racing between clients, leases
// that the engine lets lapse, and a host that starts from nothing.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef GM_LEDGER_WITH_RADOS
#include "backends/rados/rados_backend.h"
#endif
#ifdef GM_LEDGER_WITH_S3
#include "backends/s3/s3_backend.h"
#endif
#include "tests/backends/cluster_support.h"
#include "tests/ledger/ledger_hosts.h"

namespace grainmere_ledger_test {
namespace {

using grainmere_backends::Backend;
using grainmere_backends::BackendError;
using grainmere_backends::Lease;
using grainmere_backends::LockMode;
using grainmere_ledger::LedgerError;
using grainmere_ledger::LedgerErrorKind;
namespace cluster = grainmere_backends::cluster;

// A setting that is not in the map comes back as an empty string, so its absence shows only when
// the engine is opened with it.
std::string Setting(const char* name) {
  const auto& settings = cluster::Shared();
  const auto found = settings.find(name);
  return found == settings.end() ? std::string() : found->second;
}

// Opens a new client of the store `place` (a namespace or a prefix).
using Opener = std::function<std::unique_ptr<Backend>(const std::string& place)>;

struct Engine {
  const char* name;
  Opener open;
};

// The list follows the build: each engine is added only when its macro is defined, and with
// neither defined the loops in the tests below have nothing to run over.
std::vector<Engine> Engines() {
  std::vector<Engine> engines;
#ifdef GM_LEDGER_WITH_RADOS
  // Each call opens a separate client, so two hosts on one place share nothing but the engine.
  // EXPECT is used because ASSERT cannot return from a function that has a result; a failed open
  // is recorded and the pointer is returned regardless.
  engines.push_back({"rados", [](const std::string& place) {
                       grainmere_backends::RadosOptions options;
                       options.confPath = Setting("CEPH_CONF");
                       options.pool = Setting("GRAINMERE_RADOS_POOL");
                       options.nameSpace = place;
                       std::unique_ptr<Backend> backend;
                       BackendError error;
                       EXPECT_TRUE(OpenRadosBackend(options, &backend, &error)) << error.text;
                       return backend;
                     }});
#endif
#ifdef GM_LEDGER_WITH_S3
  engines.push_back({"s3", [](const std::string& place) {
                       grainmere_backends::S3Options options;
                       options.endpoint = Setting("AWS_ENDPOINT_URL");
                       options.accessKey = Setting("AWS_ACCESS_KEY_ID");
                       options.secretKey = Setting("AWS_SECRET_ACCESS_KEY");
                       options.region = Setting("AWS_REGION");
                       // The bucket is the same for all tests; the prefix keeps their objects
                       // apart.
                       options.bucket = "grainmere-tests";
                       options.prefix = place;
                       options.createBucket = true;
                       std::unique_ptr<Backend> backend;
                       BackendError error;
                       EXPECT_TRUE(OpenS3Backend(options, &backend, &error)) << error.text;
                       return backend;
                     }});
#endif
  return engines;
}

// Unlike the in-memory test, every backup also contains the chunk "shared", so the two clients
// race over a chunk as well as over record numbers. Whatever the interleaving, 24 commits must
// give 24 snapshots and a next id of 25 on both sides.
TEST(LedgerOnEngines, TwoClientsCommittingAtOnceAgreeOnEveryRecord) {
  for (const Engine& engine : Engines()) {
    const std::string place = cluster::UniqueName("ledger");
    std::unique_ptr<Backend> first = engine.open(place);
    std::unique_ptr<Backend> second = engine.open(place);
    ASSERT_TRUE(first && second) << engine.name;
    Host a(first.get(), "a");
    Host b(second.get(), "b");
    constexpr int kEach = 12;
    auto run = [](Host* host, const std::string& prefix) {
      for (int i = 0; i < kEach; ++i) {
        host->Backup(prefix + std::to_string(i) + ".vmdk", {"shared", prefix + std::to_string(i)});
      }
    };
    std::thread one(run, &a, "a");
    std::thread two(run, &b, "b");
    one.join();
    two.join();
    LedgerError error;
    // Either client may have finished before the other's last commit, so both catch up before they
    // are compared.
    ASSERT_TRUE(a.log().CatchUp(&error)) << engine.name << ": " << error.text;
    ASSERT_TRUE(b.log().CatchUp(&error)) << engine.name << ": " << error.text;
    EXPECT_EQ(a.index().snapshots, b.index().snapshots) << engine.name;
    EXPECT_EQ(a.index().snapshots.size(), 2u * kEach) << engine.name;
    EXPECT_EQ(a.index().Position().nextSnapshotId, 2u * kEach + 1) << engine.name;
    // The chunk both hosts back up is stored once, by whichever came first.
    EXPECT_EQ(a.index().chunks.count("shared"), 1u) << engine.name;
  }
}

// Six backups with a checkpoint every four leave one checkpoint, after record 4. The fresh host
// must load it once, replay records 5 and 6, and then commit the seventh backup under the next
// free id.
TEST(LedgerOnEngines, AHostWithNoCacheCatchesUpFromACheckpointAndCommitsOn) {
  for (const Engine& engine : Engines()) {
    const std::string place = cluster::UniqueName("ledger");
    std::unique_ptr<Backend> first = engine.open(place);
    ASSERT_TRUE(first) << engine.name;
    Host a(first.get(), "a", 4);
    for (int i = 0; i < 6; ++i) a.Backup("disk.vmdk", {"c" + std::to_string(i)});
    // A new client is opened for the same place, so the fresh host starts with neither an index
    // nor a connection from the first.
    std::unique_ptr<Backend> later = engine.open(place);
    Host fresh(later.get(), "a-again", 4);
    LedgerError error;
    ASSERT_TRUE(fresh.log().CatchUp(&error)) << engine.name << ": " << error.text;
    EXPECT_EQ(fresh.index().loads, 1) << engine.name;
    EXPECT_EQ(fresh.index().snapshots, a.index().snapshots) << engine.name;
    EXPECT_EQ(fresh.Backup("disk.vmdk", {"c0", "c6"}), 7u) << engine.name;
  }
}

// This repeats the paused-host case with real leases, whose end the engine decides, so the test
// has to sleep instead of moving a clock. As there, an epoch moved by a prune is reported ahead of
// the lapsed lease.
TEST(LedgerOnEngines, AHostPausedPastItsEngineLeaseFailsItsCommit) {
  struct Case {
    const char* what;
    bool pruneRuns;
    LedgerErrorKind kind;
  } cases[] = {
      {"no prune ran meanwhile", false, LedgerErrorKind::kLeaseLost},
      {"another client pruned meanwhile", true, LedgerErrorKind::kEpochChanged},
  };
  for (const Engine& engine : Engines()) {
    for (const Case& c : cases) {
      const std::string place = cluster::UniqueName("ledger");
      std::unique_ptr<Backend> first = engine.open(place);
      std::unique_ptr<Backend> second = engine.open(place);
      ASSERT_TRUE(first && second) << engine.name;
      Host a(first.get(), "a");
      Host b(second.get(), "b");
      a.Backup("one.vmdk", {"old"});
      a.Backup("two.vmdk", {"other"});
      std::unique_ptr<Lease> paused;
      BackendError backendError;
      // The lease is taken through b's own client, because it stands for the lease b's backup runs
      // under.
      ASSERT_TRUE(second->Lock("store", LockMode::kShared, 1, &paused, &backendError))
          << engine.name << ": " << backendError.text;
      BackupJob job = b.BeginBackup("three.vmdk", {"old", "new"});
      job.lease = paused.get();
      // The engine's clock lets the 1 s lease lapse (S3 counts whole
      // seconds of the service's Date, so a lease may last nearly 2 s).
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      // Declared outside the if so that the exclusive lease is still held while b tries to commit,
      // as it would be if the pruning host were not finished.
      std::unique_ptr<Lease> exclusive;
      if (c.pruneRuns) {
        // The other client gets the exclusive lock only because the engine has let the shared
        // lease lapse; if it were still live, this assertion would fail before the commit is
        // tried.
        ASSERT_TRUE(first->Lock("store", LockMode::kExclusive, 30, &exclusive, &backendError))
            << engine.name << " " << c.what << ": " << backendError.text;
        a.ForgetAndPrune(1, exclusive.get());
      }
      uint64_t number = 0;
      LedgerError error;
      EXPECT_FALSE(b.Commit(job, &number, &error)) << engine.name << " " << c.what;
      EXPECT_EQ(error.kind, c.kind) << engine.name << " " << c.what << ": " << error.text;
      // A host with an empty index reads the store afresh, so the result does not depend on what a
      // or b believe.
      Host check(first.get(), "c");
      ASSERT_TRUE(check.log().CatchUp(&error)) << engine.name << " " << c.what << ": " << error.text;
      std::string missing;
      EXPECT_TRUE(EveryChunkStored(first.get(), check.index(), &missing))
          << engine.name << " " << c.what << ": " << missing;
      // Two backups were committed at the start and the prune forgets snapshot 1, leaving one. In
      // neither case may three.vmdk be counted, since its commit failed.
      EXPECT_EQ(check.index().snapshots.size(), c.pruneRuns ? 1u : 2u) << engine.name << " " << c.what;
    }
  }
}

}  // namespace
}  // namespace grainmere_ledger_test
