// Frames through the command: the new chunks of a window of the file that
// compress go into one frame entry, which restores, checks and prunes as
// the chunks it holds; a damaged frame names every chunk in it, and a later
// backup heals them; a store of format 5 keeps its entries one chunk each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/command_fixture.h"
#include "tests/host/host_test_support.h"
#include "tests/host/repository_support.h"

namespace grainmere_host {
namespace {

using test_support::CommandRun;
using test_support::Grainmere;
using test_support::QueryIndex;
using test_support::ReadLocalFile;
using test_support::ScratchDir;
using test_support::WriteLocalFile;

// Text-like bytes: words of a small vocabulary picked by a seeded
// generator, which zstd compresses several times over.
std::vector<uint8_t> TextBytes(size_t n, uint64_t seed) {
  const char* words[] = {"grain ", "extent ", "segment ", "chunk ", "store ", "pack ",
                         "index ", "frame ",  "filter ",  "disk ",  "\n",     "backup "};
  std::vector<uint8_t> bytes;
  uint64_t state = seed;
  while (bytes.size() < n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const char* word = words[(state >> 33) % (sizeof words / sizeof words[0])];
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  bytes.resize(n);
  return bytes;
}

// Blocks of `block` bytes, each text (t), random (r) or zeros (z) as
// `pattern` says in turn, up to n bytes.
std::vector<uint8_t> Mix(const std::string& pattern, size_t block, size_t n, uint64_t seed) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; bytes.size() < n; ++i) {
    std::vector<uint8_t> piece;
    switch (pattern[i % pattern.size()]) {
      case 't': piece = TextBytes(block, seed + i); break;
      case 'r': piece = test_support::RandomBytes(block, seed + i); break;
      default: piece.assign(block, 0); break;
    }
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  bytes.resize(n);
  return bytes;
}

class PackFramesTest : public ::testing::Test {
 protected:
  // Backs `file` up as `name` into `store`; the command's status.
  CommandRun Backup(const std::string& file, const std::string& name,
                    std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"backup", file, "--store", store, "--name", name, "-q"};
    args.insert(args.end(), more.begin(), more.end());
    return Grainmere(args);
  }

  // Restores `name` and compares it with `bytes`.
  void ExpectRestores(const std::string& name, const std::vector<uint8_t>& bytes) {
    CommandRun restore = Grainmere({"restore", name, "--store", store, "-o", dir / "out"});
    ASSERT_EQ(restore.status, 0) << name << ": " << restore.err;
    EXPECT_TRUE(ReadLocalFile(dir / "out") == bytes) << name;
    std::filesystem::remove(dir / "out");
  }

  // Chunk rows that share their entry with another: chunks held by frames.
  int64_t FramedChunks() {
    return QueryIndex(store,
                      "SELECT COALESCE(SUM(n),0) FROM (SELECT COUNT(*) AS n FROM chunks"
                      " GROUP BY pack, offset HAVING COUNT(*) > 1)");
  }

  CommandRun CheckData() { return Grainmere({"check", "--store", store, "--read-data"}); }

  ScratchDir dir;
  std::string store = dir / "store";
};

// Each mix restores byte for byte with any number of threads, checks sound
// by reading every frame, and is framed where its chunks compress: text
// goes into frames, random chunks stay entries of their own, a run of
// zeros is one chunk.
TEST_F(PackFramesTest, MixesOfChunksRoundTripThroughFrames) {
  struct {
    const char* what;
    std::string pattern;
    size_t block;
    bool framed;
  } cases[] = {
      {"text", "t", 1 << 20, true},
      {"random", "r", 1 << 20, false},
      {"zeros", "z", 1 << 20, false},
      {"text and random in turn, 8 KiB each", "tr", 8 << 10, true},
      {"text, random and zeros in turn, 100 KB each", "trz", 100000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(store);
    ASSERT_EQ(Grainmere({"init", "--store", store, "-q"}).status, 0);
    const std::vector<uint8_t> bytes = Mix(c.pattern, c.block, 3 << 20, 11);
    WriteLocalFile(dir / "file", bytes);
    ASSERT_EQ(Backup(dir / "file", "many").status, 0);
    ASSERT_EQ(Backup(dir / "file", "one", {"--threads", "1"}).status, 0);
    // Both backups stored the same chunks: the second added nothing.
    EXPECT_EQ(QueryIndex(store, "SELECT COUNT(DISTINCT pack) FROM chunks"), 1);
    EXPECT_EQ(FramedChunks() > 0, c.framed);
    ExpectRestores("many", bytes);
    ExpectRestores("one", bytes);
    CommandRun check = CheckData();
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    CommandRun stats = Grainmere({"stats", "--store", store, "--json"});
    test_support::Json figures;
    ASSERT_TRUE(test_support::JsonReader::Parse(stats.out, &figures)) << stats.out;
    const test_support::Json& total = figures["total"];
    // Each entry counted once: what the index says is stored lies in the
    // packs.
    EXPECT_LE(total["stored_bytes"].number, total["pack_bytes"].number);
    if (c.framed) {
      EXPECT_GT(total["compression_ratio"].number, 1.0);
    }
  }
}

// Prune keeps a frame sound when only some of its chunks stay used: the
// pack is rewritten, its used chunks framed anew, and what is left restores
// byte for byte and checks sound.
TEST_F(PackFramesTest, PruneSplitsAFrameWhoseChunksAreHalfUsed) {
  ASSERT_EQ(Grainmere({"init", "--store", store, "--chunker", "fixed", "-q"}).status, 0);
  // `kept` shares every other 64 KiB block of `gone`.
  const std::vector<uint8_t> gone = TextBytes(4 << 20, 1);
  std::vector<uint8_t> kept = gone;
  const std::vector<uint8_t> fresh = TextBytes(4 << 20, 2);
  for (size_t at = 64 << 10; at < kept.size(); at += 128 << 10)
    std::copy(fresh.begin() + at, fresh.begin() + at + (64 << 10), kept.begin() + at);
  WriteLocalFile(dir / "gone", gone);
  WriteLocalFile(dir / "kept", kept);
  ASSERT_EQ(Backup(dir / "gone", "gone").status, 0);
  ASSERT_EQ(Backup(dir / "kept", "kept").status, 0);
  ASSERT_GT(FramedChunks(), 0);
  const uint64_t before = test_support::PackBytes(store);
  ASSERT_EQ(Grainmere({"forget", "gone", "--store", store, "--snapshot", "1"}).status, 0);
  CommandRun prune = Grainmere({"prune", "--store", store});
  ASSERT_EQ(prune.status, 0) << prune.err;
  EXPECT_NE(prune.out.find("pruned "), std::string::npos) << prune.out;
  EXPECT_LT(test_support::PackBytes(store), before);
  EXPECT_EQ(QueryIndex(store, "SELECT COUNT(*) FROM chunks WHERE pack=1"), 0)
      << "the half-used pack was rewritten";
  EXPECT_GT(FramedChunks(), 0) << "its used chunks went into new frames";
  ExpectRestores("kept", kept);
  CommandRun check = CheckData();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("none unused"), std::string::npos) << check.out;
}

// One flipped byte inside a frame: check names every chunk the frame holds
// as damaged, a restore fails, and backing the file up again stores them
// anew, after which the first snapshot restores and the store checks sound.
TEST_F(PackFramesTest, ADamagedFrameNamesAllItsChunksAndABackupHealsThem) {
  ASSERT_EQ(Grainmere({"init", "--store", store, "-q"}).status, 0);
  const std::vector<uint8_t> bytes = Mix("tttr", 64 << 10, 3 << 20, 5);
  WriteLocalFile(dir / "file", bytes);
  ASSERT_EQ(Backup(dir / "file", "file").status, 0);
  const int64_t offset = QueryIndex(store,
                                    "SELECT offset FROM chunks GROUP BY pack, offset"
                                    " HAVING COUNT(*) > 1 ORDER BY offset LIMIT 1");
  const int64_t members =
      QueryIndex(store, "SELECT COUNT(*) FROM chunks WHERE offset=" + std::to_string(offset));
  const int64_t stored = QueryIndex(
      store, "SELECT stored_size FROM chunks WHERE offset=" + std::to_string(offset) + " LIMIT 1");
  ASSERT_GT(members, 1);
  const std::string pack = store + "/packs/00000001.pack";
  std::vector<uint8_t> packBytes = ReadLocalFile(pack);
  // Past the fixed part and its list, inside the zstd frame.
  packBytes[static_cast<size_t>(offset + stored - stored / 4)] ^= 0x40;
  WriteLocalFile(pack, packBytes);

  CommandRun check = CheckData();
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("pack 00000001.pack: " + std::to_string(members) + " damaged chunks"),
            std::string::npos)
      << check.out;
  EXPECT_NE(Grainmere({"restore", "file", "--store", store, "-o", dir / "bad"}).status, 0);
  EXPECT_EQ(QueryIndex(store, "SELECT COUNT(*) FROM damaged_chunks"), members);

  ASSERT_EQ(Backup(dir / "file", "again").status, 0);
  EXPECT_EQ(QueryIndex(store, "SELECT COUNT(*) FROM damaged_chunks"), 0);
  ExpectRestores("file", bytes);
  CommandRun healed = CheckData();
  EXPECT_EQ(healed.status, 0) << healed.out << healed.err;
}

// A store of format 5 (a new store whose index says 5, as that version made
// it) is read and backed up into in its own form: one chunk an entry, the
// format kept.
TEST_F(PackFramesTest, AStoreOfFormat5KeepsOneChunkAnEntry) {
  ASSERT_EQ(Grainmere({"init", "--store", store, "-q"}).status, 0);
  test_support::ExecOnIndex(store, "UPDATE meta SET value='grainmere-store 5' WHERE key='format'");
  const std::vector<uint8_t> bytes = TextBytes(2 << 20, 9);
  WriteLocalFile(dir / "file", bytes);
  for (const char* threads : {"1", "4"}) {
    ASSERT_EQ(Backup(dir / "file", std::string("t") + threads, {"--threads", threads}).status, 0);
    ExpectRestores(std::string("t") + threads, bytes);
  }
  EXPECT_EQ(FramedChunks(), 0);
  EXPECT_EQ(QueryIndex(store, "SELECT value='grainmere-store 5' FROM meta WHERE key='format'"), 1);
  CommandRun check = CheckData();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
}  // namespace grainmere_host
