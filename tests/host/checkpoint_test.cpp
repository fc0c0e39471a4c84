// A backup's checkpoints: the chunks cut so far and the recipe up to them
// go to the index while the file is still written, and the writer lets go
// of them. A file changed, cut or read below a checkpoint still comes out
// whole; a stopped backup keeps what its checkpoints hold for the next one
// and for prune, until a file of the same name is committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "store/store.h"
#include "tests/host/command_fixture.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ScratchDir;
using test_support::W;

constexpr uint64_t kCheckpointEvery = 256 << 10;

StoreOptions CheckpointingOptions(unsigned threads) {
  StoreOptions options;
  options.threads = threads;
  options.earlyRowChunks = 16;
  options.checkpointBytes = kCheckpointEvery;
  return options;
}

uint32_t WriteAt(Store* store, uint32_t handle, uint64_t offset, const uint8_t* data, size_t n) {
  uint32_t count = 0;
  return store->Write(handle, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                      static_cast<uint32_t>(n), data, &count);
}

void ExpectSound(Store* store, const std::string& what) {
  CheckOptions options;
  options.readData = true;
  CheckReport report;
  std::string error;
  ASSERT_TRUE(store->Check(options, ProgressFn(), &report, &error)) << what << ": " << error;
  for (const CheckProblem& problem : report.problems) ADD_FAILURE() << what << ": " << problem.text;
}

// Every way of touching a file below its checkpoints, on one thread and on
// a pipeline of workers: the committed file holds exactly the bytes last
// written, its recipe and content hashes check out, and reading it while it
// is written gives what was written.
TEST(Checkpoint, AFileTouchedBelowItsCheckpointsComesOutWhole) {
  enum class Touch { kNone, kRewriteStart, kReadStart, kCutBelow };
  const struct {
    const char* what;
    Touch touch;
  } cases[] = {
      {"written front to back", Touch::kNone},
      {"its start rewritten after checkpoints", Touch::kRewriteStart},
      {"its start read back after checkpoints", Touch::kReadStart},
      {"cut below a checkpoint, then written on", Touch::kCutBelow},
  };
  for (unsigned threads : {1u, 4u}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + ", " + std::to_string(threads) + " threads";
      ScratchDir dir;
      std::string error;
      ASSERT_TRUE(CreateStoreFolder(dir / "store", ChunkerKind::kCdc, &error)) << error;
      std::unique_ptr<Store> store =
          Store::Open(dir / "store", CheckpointingOptions(threads), &error);
      ASSERT_TRUE(store) << error;
      std::vector<uint8_t> expected = RandomBytes(3 << 20, 7);
      uint32_t handle = 0;
      ASSERT_EQ(store->Create(W("f").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr,
                              nullptr),
                0u);
      const size_t piece = 64 << 10;
      for (size_t at = 0; at < expected.size(); at += piece)
        ASSERT_EQ(WriteAt(store.get(), handle, at, expected.data() + at, piece), 0u) << what;
      if (c.touch == Touch::kRewriteStart) {
        std::vector<uint8_t> patch = RandomBytes(100000, 8);
        std::copy(patch.begin(), patch.end(), expected.begin() + 5000);
        ASSERT_EQ(WriteAt(store.get(), handle, 5000, patch.data(), patch.size()), 0u) << what;
      } else if (c.touch == Touch::kReadStart) {
        std::vector<uint8_t> got(300000);
        uint32_t count = 0;
        ASSERT_EQ(store->Read(handle, 1000, 0, static_cast<uint32_t>(got.size()), got.data(),
                              &count),
                  0u)
            << what;
        ASSERT_EQ(count, got.size()) << what;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 1000)) << what;
      } else if (c.touch == Touch::kCutBelow) {
        const uint32_t cut = 200000;
        ASSERT_EQ(store->SetInfo(handle, kSetInfoSize, cut, 0, 0, 0, 0, 0, 0, 0), 0u) << what;
        std::vector<uint8_t> more = RandomBytes(1 << 20, 9);
        expected.resize(cut);
        expected.insert(expected.end(), more.begin(), more.end());
        for (size_t at = 0; at < more.size(); at += piece)
          ASSERT_EQ(WriteAt(store.get(), handle, cut + at, more.data() + at, piece), 0u) << what;
      }
      ASSERT_EQ(store->Close(handle, 0), 0u) << what;
      uint32_t result = 0;
      EXPECT_TRUE(test_support::ReadWhole(store.get(), "f", &result) == expected) << what;
      EXPECT_EQ(result, 0u) << what;
      ExpectSound(store.get(), what);
      CheckReport plain;
      ASSERT_TRUE(store->Check(CheckOptions(), ProgressFn(), &plain, &error)) << error;
      // Rows written ahead are used by the file; only a rewritten part's
      // old chunks wait for prune.
      if (c.touch == Touch::kNone || c.touch == Touch::kReadStart) {
        EXPECT_EQ(plain.unusedChunks, 0u) << what;
      }
    }
  }
}

// A file whose writer stops after checkpoints: its checkpointed chunks
// survive a prune and are found by the next backup of the same data; once a
// file of the name is committed with other data, prune takes them.
TEST(Checkpoint, AStoppedFileKeepsItsChunksUntilItsNameIsCommitted) {
  ScratchDir dir;
  const std::string storeDir = dir / "store";
  std::string error;
  ASSERT_TRUE(CreateStoreFolder(storeDir, ChunkerKind::kFixed, &error)) << error;
  const std::vector<uint8_t> first = RandomBytes(2 << 20, 11);
  const size_t chunks = first.size() / (8 << 10);
  auto prune = [&](PruneReport* report) {
    StoreOptions exclusive;
    exclusive.access = StoreAccess::kExclusive;
    std::unique_ptr<Store> store = Store::Open(storeDir, exclusive, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->Prune(ProgressFn(), report, &error)) << error;
    ExpectSound(store.get(), "after a prune");
  };
  {
    std::unique_ptr<Store> store = Store::Open(storeDir, CheckpointingOptions(4), &error);
    ASSERT_TRUE(store) << error;
    uint32_t handle = 0;
    ASSERT_EQ(store->Create(W("disk").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr,
                            nullptr),
              0u);
    for (size_t at = 0; at < first.size(); at += 64 << 10)
      ASSERT_EQ(WriteAt(store.get(), handle, at, first.data() + at, 64 << 10), 0u);
    ASSERT_EQ(store->Close(handle, kCloseDiscard), 0u);
  }
  PruneReport pruned;
  prune(&pruned);
  {
    std::unique_ptr<Store> store = Store::Open(storeDir, CheckpointingOptions(4), &error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(test_support::WriteWhole(store.get(), "again", first, 64 << 10), 0u);
    // The last checkpoint came at the last write, with all but the chunks
    // still being cut.
    EXPECT_GE(store->Counters().chunksExisting, chunks - 8);
    EXPECT_EQ(store->Counters().chunksExisting + store->Counters().chunksNew, chunks);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "disk", RandomBytes(1 << 20, 12), 64 << 10),
              0u);
  }
  // "again" holds the first data; the checkpoint of "disk" went with its
  // commit and took nothing "again" uses.
  prune(&pruned);
  std::unique_ptr<Store> store = test_support::OpenStore(storeDir);
  uint32_t result = 0;
  EXPECT_TRUE(test_support::ReadWhole(store.get(), "again", &result) == first);
  EXPECT_EQ(result, 0u);
  CheckReport report;
  ASSERT_TRUE(store->Check(CheckOptions(), ProgressFn(), &report, &error)) << error;
  EXPECT_EQ(report.unusedChunks, 0u);
}

// A checkpointed file dropped before its name is committed again: what its
// checkpoint alone names goes at the first prune after that commit.
TEST(Checkpoint, ACommitOfTheNameReleasesAStoppedCheckpoint) {
  ScratchDir dir;
  const std::string storeDir = dir / "store";
  std::string error;
  ASSERT_TRUE(CreateStoreFolder(storeDir, ChunkerKind::kFixed, &error)) << error;
  {
    std::unique_ptr<Store> store = Store::Open(storeDir, CheckpointingOptions(1), &error);
    ASSERT_TRUE(store) << error;
    uint32_t handle = 0;
    ASSERT_EQ(store->Create(W("disk").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr,
                            nullptr),
              0u);
    std::vector<uint8_t> stopped = RandomBytes(1 << 20, 21);
    for (size_t at = 0; at < stopped.size(); at += 64 << 10)
      ASSERT_EQ(WriteAt(store.get(), handle, at, stopped.data() + at, 64 << 10), 0u);
    ASSERT_EQ(store->Close(handle, kCloseDiscard), 0u);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "disk", RandomBytes(1 << 20, 22), 64 << 10),
              0u);
  }
  StoreOptions exclusive;
  exclusive.access = StoreAccess::kExclusive;
  std::unique_ptr<Store> store = Store::Open(storeDir, exclusive, &error);
  ASSERT_TRUE(store) << error;
  PruneReport report;
  ASSERT_TRUE(store->Prune(ProgressFn(), &report, &error)) << error;
  // All of its 128 chunks but those still being cut at its last write.
  EXPECT_GE(report.chunksRemoved, 120u);
  EXPECT_LE(report.chunksRemoved, 128u);
  ExpectSound(store.get(), "after the prune");
}

// The command killed after a checkpoint: the next backup of the same disk
// finds the checkpointed chunks stored, also after a prune in between, and
// the disk comes back byte for byte.
TEST(Checkpoint, AKilledBackupKeepsWhatItsCheckpointsHold) {
  for (bool pruneFirst : {false, true}) {
    const std::string what = pruneFirst ? "with a prune before the rerun" : "rerun at once";
    ScratchDir dir;
    const std::string vmdk = dir / "disk.vmdk";
    const std::string store = dir / "store";
    test_support::WriteLocalFile(dir / "disk.raw", RandomBytes(64 << 20, 31));
    std::string out, err;
    ASSERT_EQ(RunProgram({GRAINMERE_TEST_QEMU_IMG, "convert", "-f", "raw", "-O", "vmdk", "-o",
                          "subformat=monolithicSparse", dir / "disk.raw", vmdk},
                         &out, &err),
              0)
        << err;
    ASSERT_EQ(test_support::Grainmere({"init", "--store", store, "--chunker", "fixed"}).status, 0);
    const std::vector<std::string> backup = {"--log-level", "6",  "backup",  vmdk,
                                             "--store",     store, "--json", "--write-size",
                                             "64K"};
    ProgramOptions options;
    options.environment = {test_support::QuietLeakOptions(), "GRAINMERE_CHECKPOINT_MIB=4"};
    size_t kept = 0;
    {
      RunningProgram program;
      ASSERT_TRUE(program.Start(test_support::CommandLine(backup), options));
      const std::string line = "store: checkpoint of ";
      ASSERT_TRUE(program.WaitForOutput(" chunks kept)", 60000)) << program.err();
      program.Send(ProgramSignal::kKill);
      ASSERT_EQ(program.Wait(), 128 + 9) << what << ": the backup ended before it was killed";
      const std::string& text = program.err();
      size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << text;
      at = text.find(" in ", at);
      kept = std::stoull(text.substr(at + 4));
      ASSERT_GT(kept, 0u);
    }
    if (pruneFirst) {
      test_support::CommandRun prune = test_support::Grainmere({"prune", "--store", store});
      ASSERT_EQ(prune.status, 0) << prune.err;
    }
    test_support::CommandRun check = test_support::Grainmere({"check", "--store", store});
    EXPECT_EQ(check.status, 0) << what << ": " << check.out << check.err;
    test_support::CommandRun rerun =
        test_support::GrainmereWith({"backup", vmdk, "--store", store, "--json"}, options);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    test_support::Json report;
    ASSERT_TRUE(test_support::JsonReader::Parse(rerun.out, &report)) << rerun.out;
    EXPECT_GE(report["chunks_known"].number, static_cast<double>(kept)) << what;
    test_support::CommandRun restore =
        test_support::Grainmere({"restore", "disk.vmdk", "--store", store, "-o", dir / "out.vmdk"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(test_support::ReadLocalFile(dir / "out.vmdk") == test_support::ReadLocalFile(vmdk))
        << what;
  }
}

}  // namespace
}  // namespace grainmere_host
