// A store's compression: the zstd:N|none setting parsed, kept in the index
// by init or by the backup that makes the store, shown by stats, used by
// every backup into the store, and a backup asking for another one refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "store/compression_setting.h"
#include "tests/host/command_fixture.h"
#include "tests/host/host_test_support.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

using test_support::CommandRun;
using test_support::Grainmere;
using test_support::Json;
using test_support::JsonReader;
using test_support::ReadLocalFile;
using test_support::ScratchDir;

TEST(CompressionSetting, ParsesTheLevelsAndNoneAndRefusesTheRest) {
  struct {
    const char* text;
    bool ok;
    int level;
  } cases[] = {
      {"none", true, 0},      {"zstd:1", true, 1},  {"zstd:3", true, 3},   {"zstd:19", true, 19},
      {"zstd:09", true, 9},   {"zstd:0", false, 0}, {"zstd:20", false, 0}, {"zstd:-1", false, 0},
      {"zstd:", false, 0},    {"zstd", false, 0},   {"zstd:3 ", false, 0}, {"ZSTD:3", false, 0},
      {"zstd:003", false, 0}, {"lz4", false, 0},    {"", false, 0},        {"None", false, 0},
  };
  for (const auto& c : cases) {
    Compression compression{7};
    std::string error;
    EXPECT_EQ(ParseCompression(c.text, &compression, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(compression.zstdLevel, c.level) << c.text;
      EXPECT_EQ(ParseCompression(CompressionName(compression), &compression, &error), true)
          << "the name parses back: " << c.text;
      EXPECT_EQ(compression.zstdLevel, c.level) << c.text;
    } else {
      EXPECT_EQ(compression.zstdLevel, 7) << "left unchanged: " << c.text;
      EXPECT_NE(error.find("zstd:N"), std::string::npos) << c.text << ": " << error;
    }
  }
  EXPECT_EQ(CompressionName(Compression()), "zstd:" + std::to_string(kDefaultZstdLevel));
}

// Disks of 2 MiB of text-like data (words of a small vocabulary, picked by
// a seeded generator) that zstd compresses several times over, with one
// marker line in the middle, as monolithic sparse VMDKs.
class CompressionCommandTest : public ::testing::Test {
 protected:
  // Repeats itself, so that zstd stores it as matches, never whole: a
  // line met once may stay a literal inside a frame of many chunks.
  static constexpr const char* kMarker =
      "<<marker line>><<marker line>><<marker line>><<marker line>><<marker line>>";

  void SetUp() override {
    MakeTextDisk(12345, vmdk);
    MakeTextDisk(678, otherVmdk);
  }

  static void MakeTextDisk(uint64_t seed, const std::string& path) {
    const char* words[] = {"grain ", "extent ",   "segment ", "chunk ", "store ", "pack ",
                           "index ", "snapshot ", "filter ",  "disk ",  "\n",     "backup "};
    std::vector<uint8_t> raw;
    uint64_t state = seed;
    bool markerPlaced = false;
    while (raw.size() < (2u << 20)) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const char* word = words[(state >> 33) % (sizeof words / sizeof words[0])];
      raw.insert(raw.end(), word, word + std::char_traits<char>::length(word));
      if (raw.size() >= (1u << 20) && !markerPlaced) {
        raw.insert(raw.end(), kMarker, kMarker + std::char_traits<char>::length(kMarker));
        markerPlaced = true;
      }
    }
    raw.resize(2u << 20);
    test_support::MakeVmdk(path, raw);
  }

  // The store's figures from `stats --json`.
  Json Stats(const std::string& storeDir) {
    CommandRun stats = Grainmere({"stats", "--store", storeDir, "--json"});
    Json figures;
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_TRUE(JsonReader::Parse(stats.out, &figures)) << stats.out;
    return figures;
  }

  // True when some pack file of the store holds `text` as it is.
  static bool PacksHold(const std::string& storeDir, const std::string& text) {
    for (const auto& entry : std::filesystem::directory_iterator(storeDir + "/packs")) {
      std::vector<uint8_t> bytes = ReadLocalFile(entry.path().string());
      if (std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end())
        return true;
    }
    return false;
  }

  ScratchDir dir;
  std::string vmdk = dir / "text.vmdk";
  std::string otherVmdk = dir / "other.vmdk";  // the same kind of text, another seed
};

// Each setting made by init is shown by stats, used by a backup that names
// no compression (on all cores) and by one that names the same (on the
// calling thread), and gives back the disks byte for byte; the levels
// order the stored bytes, and none keeps the chunks as they are.
TEST_F(CompressionCommandTest, InitKeepsTheSettingAndEveryBackupUsesIt) {
  std::vector<uint8_t> original = ReadLocalFile(vmdk);
  std::vector<uint8_t> other = ReadLocalFile(otherVmdk);
  uint64_t packBytes[3] = {};
  const char* settings[] = {"none", "zstd:1", "zstd:19"};
  for (int i = 0; i < 3; ++i) {
    const std::string setting = settings[i];
    const std::string store = dir / ("store-" + setting);
    CommandRun init = Grainmere({"init", "--store", store, "--compression", setting});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_NE(init.out.find("compression " + setting), std::string::npos) << init.out;
    CommandRun text = Grainmere({"stats", "--store", store});
    EXPECT_NE(text.out.find("compression " + setting + ")"), std::string::npos) << text.out;

    CommandRun first = Grainmere({"backup", vmdk, "--store", store, "-q"});
    ASSERT_EQ(first.status, 0) << setting << ": " << first.err;
    CommandRun again = Grainmere(
        {"backup", otherVmdk, "--store", store, "--compression", setting, "--threads", "1", "-q"});
    ASSERT_EQ(again.status, 0) << setting << ": " << again.err;
    for (const char* name : {"text.vmdk", "other.vmdk"}) {
      CommandRun restore = Grainmere({"restore", name, "--store", store, "-o", dir / "out.vmdk"});
      ASSERT_EQ(restore.status, 0) << setting << ": " << restore.err;
      EXPECT_TRUE(ReadLocalFile(dir / "out.vmdk") ==
                  (name == std::string("text.vmdk") ? original : other))
          << setting << " " << name;
    }

    Json figures = Stats(store);
    EXPECT_EQ(figures["compression"].text, setting);
    const Json& total = figures["total"];
    if (setting == "none") {
      EXPECT_EQ(total["stored_bytes"].number, total["after_dedup_bytes"].number);
      EXPECT_TRUE(PacksHold(store, kMarker));
    } else {
      EXPECT_LT(total["stored_bytes"].number * 2, total["after_dedup_bytes"].number) << setting;
      EXPECT_FALSE(PacksHold(store, kMarker)) << setting;
    }
    packBytes[i] = test_support::PackBytes(store);
  }
  EXPECT_GT(packBytes[0], 2 * (2u << 20)) << "none keeps both disks' data as it is";
  EXPECT_LT(packBytes[2], packBytes[1]) << "zstd:19 stores less than zstd:1";
}

// The backup that makes the store records its --compression; a later one
// asking for another compression is refused and changes nothing.
TEST_F(CompressionCommandTest, ABackupMakesTheStoreWithItAndAnotherIsRefused) {
  const std::string store = dir / "store";
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store, "--compression", "zstd:19", "-q"}).status,
            0);
  EXPECT_EQ(Stats(store)["compression"].text, "zstd:19");
  uint64_t before = test_support::PackBytes(store);
  for (const char* other : {"zstd:3", "none"}) {
    CommandRun run = Grainmere(
        {"backup", vmdk, "--store", store, "--name", "other.vmdk", "--compression", other, "-q"});
    EXPECT_EQ(run.status, 1) << other;
    EXPECT_NE(run.err.find("uses compression zstd:19, not " + std::string(other)),
              std::string::npos)
        << run.err;
  }
  CommandRun ls = Grainmere({"ls", "--store", store});
  EXPECT_EQ(ls.out.find("other.vmdk"), std::string::npos) << ls.out;
  EXPECT_EQ(test_support::PackBytes(store), before);
}

// A value that is no compression is a usage error (status 2) on init and
// on a backup that would make the store; neither makes anything.
TEST_F(CompressionCommandTest, BadValuesAreUsageErrorsAndMakeNothing) {
  const std::string store = dir / "store";
  for (const char* bad : {"zstd:0", "zstd:20", "zstd", "lz4", "9", "zstd:\x1b[2J"}) {
    CommandRun init = Grainmere({"init", "--store", store, "--compression", bad});
    EXPECT_EQ(init.status, 2) << bad;
    EXPECT_NE(init.err.find("zstd:N"), std::string::npos) << bad << ": " << init.err;
    EXPECT_EQ(init.err.find('\x1b'), std::string::npos) << "the value is printed escaped";
    CommandRun backup = Grainmere({"backup", vmdk, "--store", store, "--compression", bad});
    EXPECT_EQ(backup.status, 2) << bad;
    EXPECT_FALSE(std::filesystem::exists(store)) << bad;
  }
}

// A store made before stores recorded their compression compresses with
// zstd:3; one whose index names a compression this program does not know
// is refused.
TEST_F(CompressionCommandTest, AStoreThatRecordsNoneIsZstd3AndAnUnknownOneIsRefused) {
  const std::string store = dir / "store";
  ASSERT_EQ(Grainmere({"init", "--store", store, "--compression", "zstd:1", "-q"}).status, 0);
  test_support::ExecOnIndex(store, "DELETE FROM meta WHERE key='compression'");
  EXPECT_EQ(Stats(store)["compression"].text, "zstd:3");
  EXPECT_EQ(Grainmere({"backup", vmdk, "--store", store, "--compression", "zstd:1", "-q"}).status,
            1);
  ASSERT_EQ(Grainmere({"backup", vmdk, "--store", store, "--compression", "zstd:3", "-q"}).status,
            0);
  EXPECT_FALSE(PacksHold(store, kMarker));

  test_support::ExecOnIndex(store, "INSERT INTO meta VALUES('compression','lz4')");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"stats", "--store", store},
        std::vector<std::string>{"backup", vmdk, "--store", store, "--name", "b.vmdk", "-q"}}) {
    CommandRun run = Grainmere(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("names no compression"), std::string::npos) << args[0] << run.err;
  }
}

}  // namespace
}  // namespace grainmere_host
