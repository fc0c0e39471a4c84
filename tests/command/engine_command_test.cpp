// The grainmere command on stores kept in RADOS and S3 on the test
// cluster, run as a person runs it: a child process per job, each host a
// cache folder of its own. A round trip on each engine gives back every
// byte and the figures a folder store gives; two hosts backing up at once
// see each other's snapshots and chunks; a deleted cache loses nothing;
// a missing store, a stopped OSD, monitor or gateway and a refused
// credential end a job with one line in bounded time, and no secret
// reaches the output or the cache.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/backends/cluster_support.h"
#include "tests/host/command_fixture.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
namespace cluster = grainmere_backends::cluster;
using test_support::CommandRun;
using test_support::GrainmereWith;
using test_support::Json;
using test_support::JsonReader;

// The settings a client of `settings`' cluster needs, as environment
// lines.
std::vector<std::string> ClientEnvironment(const std::map<std::string, std::string>& settings) {
  std::vector<std::string> environment;
  for (const char* name : {"CEPH_CONF", "AWS_ENDPOINT_URL", "AWS_ACCESS_KEY_ID",
                           "AWS_SECRET_ACCESS_KEY", "AWS_REGION"}) {
    auto found = settings.find(name);
    if (found != settings.end()) environment.push_back(std::string(name) + "=" + found->second);
  }
  return environment;
}

// A store on each engine of a cluster, under names no other test uses
// (a bucket of its own on S3, which init makes).
std::vector<std::string> EnginePlaces(const std::map<std::string, std::string>& settings) {
  auto pool = settings.find("GRAINMERE_RADOS_POOL");
  if (pool == settings.end()) return {};
  return {"rados:" + pool->second + "/" + cluster::UniqueName("cmd"),
          "s3://" + cluster::UniqueName("gmcmd") + "/" + cluster::UniqueName("p")};
}

bool OneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True when a file under `dir` holds `text`.
bool AnyFileHolds(const std::string& dir, const std::string& text) {
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

class EngineCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vmdk = dir / "disk.vmdk";
    map = dir / "disk.map";
    test_support::MakeDisk(dir, vmdk, map, 8, 41);
  }

  // The command as host `host` (its own cache) runs it against `settings`'
  // cluster (the run's cluster when null).
  CommandRun On(const std::string& host, std::vector<std::string> args,
                const std::map<std::string, std::string>* settings = nullptr) {
    args.push_back("--cache");
    args.push_back(dir / ("cache-" + host));
    ProgramOptions options;
    options.environment = ClientEnvironment(settings != nullptr ? *settings : cluster::Shared());
    options.environment.push_back("XDG_CACHE_HOME=" + dir / "xdg");
    return GrainmereWith(std::move(args), options);
  }

  // Makes the store at `place` as host `host`; false, with the test
  // skipped, in a tree whose store cannot yet live on an engine.
  bool Init(const std::string& host, const std::string& place,
            const std::map<std::string, std::string>* settings = nullptr) {
    CommandRun init = On(host, {"init", "--store", place}, settings);
    if (init.status != 0 && init.err.find("not available yet") != std::string::npos) {
      skipped = true;
      return false;
    }
    EXPECT_EQ(init.status, 0) << place << ": " << init.err;
    return init.status == 0;
  }

  static Json Parsed(const CommandRun& run) {
    Json json;
    EXPECT_TRUE(JsonReader::Parse(run.out, &json)) << run.out << run.err;
    return json;
  }

  // The names in `snapshots --json`, in order.
  static std::vector<std::string> SnapshotNames(const CommandRun& run) {
    std::vector<std::string> names;
    for (const Json& snapshot : Parsed(run).items) names.push_back(snapshot["name"].text);
    return names;
  }

  test_support::ScratchDir dir;
  std::string vmdk;
  std::string map;
  bool skipped = false;
};

#define SKIP_WITHOUT_ENGINE_STORES()                                                     \
  if (skipped) GTEST_SKIP() << "stores on storage engines are not built in this tree yet"

TEST_F(EngineCommandTest, ARoundTripOnEachEngineGivesBackEveryByteAndAFolderStoresFigures) {
  const std::vector<uint8_t> original = test_support::ReadLocalFile(vmdk);
  const std::string secret = cluster::Shared().count("AWS_SECRET_ACCESS_KEY") != 0
                                 ? cluster::Shared().at("AWS_SECRET_ACCESS_KEY")
                                 : std::string();
  // The folder store's figures are what every engine's must be.
  const std::string folder = dir / "folder-store";
  ASSERT_EQ(On("a", {"backup", vmdk, "--store", folder, "--extents", map}).status, 0);
  const Json folderTotal = Parsed(On("a", {"stats", "--store", folder, "--json"}))["total"];

  for (const std::string& place : EnginePlaces(cluster::Shared())) {
    if (!Init("a", place)) break;
    CommandRun backup = On("a", {"backup", vmdk, "--store", place, "--extents", map, "--json"});
    ASSERT_EQ(backup.status, 0) << place << ": " << backup.err;
    EXPECT_EQ(Parsed(backup)["store"].text, place);

    CommandRun snapshots = On("a", {"snapshots", "--store", place, "--json"});
    ASSERT_EQ(snapshots.status, 0) << place << ": " << snapshots.err;
    EXPECT_EQ(SnapshotNames(snapshots), std::vector<std::string>{"disk.vmdk"}) << snapshots.out;

    CommandRun ls = On("a", {"ls", "--store", place});
    ASSERT_EQ(ls.status, 0) << place << ": " << ls.err;
    EXPECT_NE(ls.out.find(std::to_string(original.size()) + "  "), std::string::npos) << ls.out;

    CommandRun stats = On("a", {"stats", "--store", place, "--json"});
    ASSERT_EQ(stats.status, 0) << place << ": " << stats.err;
    const Json parsedStats = Parsed(stats);
    const char* kind = place.compare(0, 6, "rados:") == 0 ? "RADOS pool " : "S3 bucket ";
    EXPECT_EQ(parsedStats["backend"].text.compare(0, strlen(kind), kind), 0)
        << parsedStats["backend"].text;
    for (const char* figure : {"logical_bytes", "after_dedup_bytes", "stored_bytes", "chunks"}) {
      EXPECT_EQ(parsedStats["total"][figure].number, folderTotal[figure].number)
          << place << ": " << figure;
    }

    CommandRun check = On("a", {"check", "--store", place, "--read-data"});
    EXPECT_EQ(check.status, 0) << place << ": " << check.out << check.err;
    EXPECT_NE(check.out.find(" is sound: "), std::string::npos) << check.out;

    const std::string out = dir / "restored.vmdk";
    CommandRun restore = On("a", {"restore", "disk.vmdk", "--store", place, "-o", out});
    ASSERT_EQ(restore.status, 0) << place << ": " << restore.err;
    EXPECT_TRUE(test_support::ReadLocalFile(out) == original) << place;

    CommandRun again = On("a", {"init", "--store", place});
    EXPECT_EQ(again.status, 1) << place << ": a second init is refused";
    EXPECT_TRUE(OneLine(again.err)) << again.err;
    if (!secret.empty()) {
      for (const CommandRun* run : {&backup, &snapshots, &ls, &stats, &check, &restore, &again})
        EXPECT_EQ((run->out + run->err).find(secret), std::string::npos) << place;
      EXPECT_FALSE(AnyFileHolds(dir / "cache-a", secret)) << "the secret reached the cache";
    }
  }
  SKIP_WITHOUT_ENGINE_STORES();
}

TEST_F(EngineCommandTest, TwoHostsBackingUpAtOnceSeeEachOthersSnapshotsAndChunks) {
  // b.vmdk: other data; c.vmdk: the same bytes as disk.vmdk.
  const std::string other = dir / "b.vmdk";
  {
    test_support::ScratchDir scratch;
    std::string ignoredMap = scratch / "b.map";
    test_support::MakeDisk(scratch, other, ignoredMap, 8, 42);
  }
  const std::string copy = dir / "c.vmdk";
  fs::copy_file(vmdk, copy);
  for (const std::string& place : EnginePlaces(cluster::Shared())) {
    if (!Init("a", place)) break;
    // Each host runs its backup as a separate process, both at once.
    ProgramOptions options;
    options.environment = ClientEnvironment(cluster::Shared());
    options.environment.push_back("XDG_CACHE_HOME=" + dir / "xdg");
    options.environment.push_back(test_support::QuietLeakOptions());
    RunningProgram hostA, hostB;
    ASSERT_TRUE(hostA.Start(test_support::CommandLine({"backup", vmdk, "--store", place, "--cache",
                                                       dir / "cache-a", "--extents", map}),
                            options));
    ASSERT_TRUE(hostB.Start(test_support::CommandLine({"backup", other, "--store", place,
                                                       "--cache", dir / "cache-b"}),
                            options));
    EXPECT_EQ(hostA.Wait(), 0) << place << ": " << hostA.err();
    EXPECT_EQ(hostB.Wait(), 0) << place << ": " << hostB.err();

    for (const char* host : {"a", "b"}) {
      CommandRun snapshots = On(host, {"snapshots", "--store", place, "--json"});
      ASSERT_EQ(snapshots.status, 0) << place << " " << host << ": " << snapshots.err;
      std::vector<std::string> names = SnapshotNames(snapshots);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"b.vmdk", "disk.vmdk"})) << place << " " << host;
    }
    // Host b finds every chunk that host a stored.
    CommandRun dedup = On("b", {"backup", copy, "--store", place, "--extents", map, "--json"});
    ASSERT_EQ(dedup.status, 0) << place << ": " << dedup.err;
    EXPECT_EQ(Parsed(dedup)["chunks_new"].number, 0) << place << ": " << dedup.out;
    EXPECT_GT(Parsed(dedup)["chunks_known"].number, 0) << place << ": " << dedup.out;
    CommandRun ids = On("a", {"snapshots", "--store", place, "--json"});
    std::vector<double> seen;
    for (const Json& snapshot : Parsed(ids).items) seen.push_back(snapshot["id"].number);
    EXPECT_EQ(seen.size(), 3u) << ids.out;
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), [](double x, double y) {
                  return x >= y;
                }) == seen.end())
        << "snapshot ids are unique and rising: " << ids.out;
  }
  SKIP_WITHOUT_ENGINE_STORES();
}

TEST_F(EngineCommandTest, ADeletedCacheLosesNothing) {
  const std::vector<uint8_t> original = test_support::ReadLocalFile(vmdk);
  for (const std::string& place : EnginePlaces(cluster::Shared())) {
    if (!Init("a", place)) break;
    ASSERT_EQ(On("a", {"backup", vmdk, "--store", place, "--extents", map}).status, 0) << place;
    fs::remove_all(dir / "cache-a");
    CommandRun snapshots = On("a", {"snapshots", "--store", place, "--json"});
    ASSERT_EQ(snapshots.status, 0) << place << ": " << snapshots.err;
    EXPECT_EQ(SnapshotNames(snapshots), std::vector<std::string>{"disk.vmdk"}) << place;
    fs::remove_all(dir / "cache-a");
    const std::string out = dir / "restored.vmdk";
    CommandRun restore = On("a", {"restore", "disk.vmdk", "--store", place, "-o", out});
    ASSERT_EQ(restore.status, 0) << place << ": " << restore.err;
    EXPECT_TRUE(test_support::ReadLocalFile(out) == original) << place;
    CommandRun check = On("a", {"check", "--store", place, "--read-data"});
    EXPECT_EQ(check.status, 0) << place << ": " << check.out << check.err;
  }
  SKIP_WITHOUT_ENGINE_STORES();
}

TEST_F(EngineCommandTest, AMissingStoreOrARefusedCredentialIsOneLineWithoutTheSecret) {
  // Where no store was made: every job fails naming the place once.
  for (const std::string& place : EnginePlaces(cluster::Shared())) {
    for (std::vector<std::string> job : {std::vector<std::string>{"ls"},
                                         std::vector<std::string>{"backup", vmdk},
                                         std::vector<std::string>{"check"}}) {
      job.push_back("--store");
      job.push_back(place);
      CommandRun run = On("a", job);
      EXPECT_EQ(run.status, 1) << place << " " << job[0] << ": " << run.err;
      EXPECT_TRUE(OneLine(run.err)) << place << " " << job[0] << ": " << run.err;
      EXPECT_EQ(Occurrences(run.err, place), 1u) << "the store named once: " << run.err;
    }
  }
  const std::string wrongSecret = "wrong-secret-0123456789abcdef";
  // Refused before the store is looked at: none is needed.
  for (const std::string& place : EnginePlaces(cluster::Shared())) {
    std::vector<std::string> args = {"ls", "--store", place, "--ceph-id", "nobody"};
    ProgramOptions options;
    options.environment = ClientEnvironment(cluster::Shared());
    options.environment.push_back("AWS_SECRET_ACCESS_KEY=" + wrongSecret);
    options.environment.push_back("XDG_CACHE_HOME=" + dir / "xdg");
    CommandRun run = GrainmereWith(args, options);
    EXPECT_EQ(run.status, 1) << place << ": " << run.err;
    EXPECT_TRUE(OneLine(run.err)) << place << ": " << run.err;
    EXPECT_NE(run.err.find("cannot open the store at " + place + ": "), std::string::npos) << run.err;
    EXPECT_EQ(Occurrences(run.err, place), 1u) << "the store named once: " << run.err;
    EXPECT_EQ(run.err.find(wrongSecret), std::string::npos) << place << ": " << run.err;
    EXPECT_FALSE(AnyFileHolds(dir.path(), wrongSecret)) << "the secret reached a file";
  }
}

// Stopping daemons needs a cluster of the test's own.
TEST_F(EngineCommandTest, AStoppedOsdMonitorOrGatewayEndsAJobWithOneLineWithinTheTimeout) {
  cluster::PrivateCluster own(true);
  ASSERT_TRUE(own.ok());
  std::map<std::string, std::string> settings;
  for (const char* name : {"CEPH_CONF", "GRAINMERE_RADOS_POOL", "AWS_ENDPOINT_URL",
                           "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"})
    settings[name] = own.Get(name);
  const std::vector<std::string> places = EnginePlaces(settings);
  for (const std::string& place : places) {
    if (!Init("a", place, &settings)) break;
    ASSERT_EQ(On("a", {"backup", vmdk, "--store", place, "--extents", map}, &settings).status, 0)
        << place;
  }
  SKIP_WITHOUT_ENGINE_STORES();
  // The gateway first, and the S3 store fails; then the OSD, and a backup
  // into the RADOS store fails on its first read; then the monitor, and a
  // listing fails to connect. Each wait of the engines' is 10 s at most.
  const std::vector<std::string> listing = {"snapshots", "--store"};
  const std::vector<std::string> backup = {"backup", vmdk, "--force", "--store"};
  const struct {
    const char* daemon;
    std::string place;
    std::vector<std::vector<std::string>> jobs;
  } stops[] = {
      {"GRAINMERE_CEPH_RGW_PID", places[1], {listing, backup}},
      {"GRAINMERE_CEPH_OSD_PID", places[0], {backup}},
      {"GRAINMERE_CEPH_MON_PID", places[0], {listing}},
  };
  for (const auto& stop : stops) {
    ASSERT_EQ(kill(std::stoi(own.Get(stop.daemon)), SIGKILL), 0) << stop.daemon;
    for (std::vector<std::string> job : stop.jobs) {
      job.push_back(stop.place);
      const auto start = std::chrono::steady_clock::now();
      CommandRun run = On("a", job, &settings);
      const double seconds = SecondsSince(start);
      const std::string what = std::string(stop.daemon) + " " + job[0];
      EXPECT_EQ(run.status, 1) << what << ": " << run.err;
      EXPECT_TRUE(OneLine(run.err)) << what << ": " << run.err;
      EXPECT_EQ(Occurrences(run.err, stop.place), 1u) << "the store named once: " << run.err;
      EXPECT_LT(seconds, 60.0) << what << ": " << run.err;
    }
  }
}

}  // namespace
}  // namespace grainmere_host
