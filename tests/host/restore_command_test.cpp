// Restores of a file whose chunks lie in several packs, as the command
// runs them: every byte comes back on one thread and on many, and damage
// in the middle of the file fails the restore with the offset, leaving
// the target as it was and nothing beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/command_fixture.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::CommandRun;
using test_support::Grainmere;
using test_support::RandomBytes;
using test_support::ReadLocalFile;
using test_support::ScratchDir;
using test_support::WriteLocalFile;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kFileMiB = 12;

// A store holding three generations of disk.raw, each backed up by a
// process of its own and so into a pack of its own: the last one takes
// every third MiB from each of the first two and the rest is new, so that
// its chunks lie in three packs, one after the other.
class RestoreCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Grainmere({"init", "--store", store, "-q"}).status, 0);
    std::vector<uint8_t> generations[3];
    for (uint64_t g = 0; g < 3; ++g) {
      generations[g] = RandomBytes(kFileMiB * kMiB, g + 1);
      for (size_t mib = 0; mib < kFileMiB; ++mib) {
        const size_t from = mib % 3;  // generation `from`'s MiB, where it is an older one
        if (from < g)
          std::copy_n(generations[from].begin() + mib * kMiB, kMiB,
                      generations[g].begin() + mib * kMiB);
      }
      WriteLocalFile(dir / "disk.raw", generations[g]);
      CommandRun backup = Grainmere({"backup", dir / "disk.raw", "--store", store, "--no-filter",
                                     "--name", "disk.raw", "-q"});
      ASSERT_EQ(backup.status, 0) << backup.err;
    }
    first = generations[0];
    last = generations[2];
    size_t packs = 0;
    for (const auto& entry : fs::directory_iterator(store + "/packs")) packs += entry.is_regular_file();
    ASSERT_GE(packs, 3u) << "the fixture needs the file's chunks in three packs";
  }

  ScratchDir dir;
  std::string store = dir / "store";
  std::vector<uint8_t> first;
  std::vector<uint8_t> last;
};

TEST_F(RestoreCommandTest, AFileAcrossPacksComesBackWholeOnOneThreadAndMany) {
  for (const char* threads : {"1", "2", "8"}) {
    const std::string out = dir / (std::string("out-") + threads);
    CommandRun restore = Grainmere({"restore", "disk.raw", "--store", store, "--no-filter", "-o",
                                    out, "--threads", threads, "-q"});
    ASSERT_EQ(restore.status, 0) << threads << ": " << restore.err;
    EXPECT_TRUE(ReadLocalFile(out) == last) << threads << " threads";
  }
}

TEST_F(RestoreCommandTest, DamageInTheMiddleFailsAndLeavesTheTargetAsItWas) {
  // One byte of the first pack, in the middle of the first generation's
  // seventh MiB, which the last one holds at the same offset (random
  // bytes are kept as they are, so they are found in the pack).
  const size_t damaged = 6 * kMiB + kMiB / 2;
  const std::string pack = store + "/packs/00000001.pack";
  std::vector<uint8_t> bytes = ReadLocalFile(pack);
  auto at = std::search(bytes.begin(), bytes.end(), first.begin() + damaged,
                        first.begin() + damaged + 64);
  ASSERT_NE(at, bytes.end());
  *at ^= 0x10;
  WriteLocalFile(pack, bytes);
  const std::vector<uint8_t> before = {'o', 'l', 'd'};
  for (const char* threads : {"1", "8"}) {
    WriteLocalFile(dir / "out", before);
    CommandRun restore = Grainmere({"restore", "disk.raw", "--store", store, "--no-filter", "-o",
                                    dir / "out", "--threads", threads});
    EXPECT_EQ(restore.status, 1) << threads;
    // The offset of the read that met the damage: the piece that holds it.
    EXPECT_NE(restore.err.find("is damaged in the store at offset " + std::to_string(6 * kMiB)),
              std::string::npos)
        << threads << ": " << restore.err;
    EXPECT_NE(restore.err.find("nothing was restored"), std::string::npos) << restore.err;
    EXPECT_TRUE(ReadLocalFile(dir / "out") == before) << threads;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().rfind("out.", 0), std::string::npos)
          << threads << ": " << entry.path();
  }
}

}  // namespace
}  // namespace grainmere_host
