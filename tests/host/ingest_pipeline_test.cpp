// The ingest pipeline: writers whose chunks are hashed and compressed on
// worker threads store exactly what a store writing on one thread stores
// (the same pack bytes, in the same order), also when several writers
// share the workers. Named for the ThreadSanitizer run of scripts/test.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "chunking/chunker.h"
#include "jobs/repository_jobs.h"
#include "store/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ScratchDir;

// The store at `dir` with `threads` workers; null, with a test failure,
// when it cannot be opened.
std::unique_ptr<Store> OpenWithThreads(const std::string& dir, unsigned threads) {
  StoreOptions options;
  options.threads = threads;
  std::string error;
  std::unique_ptr<Store> store = Store::Open(dir, options, &error);
  EXPECT_TRUE(store) << error;
  return store;
}

// A new store at `dir`, opened as OpenWithThreads does.
std::unique_ptr<Store> StoreWithThreads(const std::string& dir, ChunkerKind chunker,
                                        unsigned threads) {
  std::string error;
  EXPECT_TRUE(CreateStoreFolder(dir, chunker, &error)) << error;
  return OpenWithThreads(dir, threads);
}

// Random bytes, a run of zeros, text that compresses, and the first
// random stretch again: new, zero, compressible and known chunks.
std::vector<uint8_t> MixedFile(uint64_t seed) {
  std::vector<uint8_t> data = RandomBytes(3 << 20, seed);
  data.resize(data.size() + (1 << 20), 0);
  for (size_t i = 0; i < (1 << 20); ++i) data.push_back(static_cast<uint8_t>("grain "[i % 6]));
  std::vector<uint8_t> again(data.begin(), data.begin() + (1 << 20));
  data.insert(data.end(), again.begin(), again.end());
  return data;
}

TEST(ConcurrentBackups, PipelineStoresWhatOneThreadStores) {
  for (ChunkerKind kind : {ChunkerKind::kFixed, ChunkerKind::kCdc}) {
    ScratchDir dir;
    std::vector<uint8_t> data = MixedFile(3);
    std::vector<uint64_t> ends = {100000, 2500000, 2500001, 4 << 20};
    std::vector<uint8_t> packs[2];
    StoreCounters counters[2];
    unsigned threads[2] = {1, 4};
    for (int i = 0; i < 2; ++i) {
      std::string storeDir = dir / ("store" + std::to_string(i));
      std::unique_ptr<Store> store = StoreWithThreads(storeDir, kind, threads[i]);
      ASSERT_TRUE(store);
      ASSERT_EQ(test_support::WriteWhole(store.get(), "a", data, 64 << 10, ends), 0u);
      ASSERT_EQ(test_support::WriteWhole(store.get(), "b", data, 1 << 20), 0u);
      uint32_t result = 1;
      EXPECT_EQ(test_support::ReadWhole(store.get(), "a", &result), data) << ChunkerName(kind);
      EXPECT_EQ(result, 0u);
      counters[i] = store->Counters();
      store.reset();
      packs[i] = test_support::ReadLocalFile(storeDir + "/packs/00000001.pack");
    }
    EXPECT_FALSE(packs[0].empty());
    EXPECT_TRUE(packs[0] == packs[1]) << ChunkerName(kind) << ": the pack bytes differ";
    EXPECT_EQ(counters[0].chunksNew, counters[1].chunksNew) << ChunkerName(kind);
    EXPECT_EQ(counters[0].chunksExisting, counters[1].chunksExisting) << ChunkerName(kind);
  }
}

// The workers scan the next stretches of a file while the writer takes
// more bytes, and the batches share the writer's blocks of bytes: the
// chunks and the pack are those of one thread whatever the write sizes
// (one write of many stretches and blocks, writes that end inside
// stretches or blocks), with stretches that compress (frames) between
// ones that do not (kept as they are), and a file discarded while its
// bytes are being scanned leaves nothing behind that still reads them.
TEST(ConcurrentBackups, CutsScannedAheadDoNotDependOnWriteSizes) {
  constexpr size_t M = 1 << 20;
  std::vector<uint8_t> data = RandomBytes(19 * M + 12345, 31);
  for (size_t at = 0; at + 300000 < data.size(); at += 900000) {
    for (size_t i = 0; i < 300000; ++i) data[at + i] = static_cast<uint8_t>((i / 7) % 13);
  }
  struct Case {
    unsigned threads;
    size_t writeBytes;
  };
  const Case cases[] = {{1, 64 << 10}, {4, data.size()}, {4, M}, {4, 300001}, {3, 5 * M - 1},
                       {2, 3 * M + 1}};
  ScratchDir dir;
  std::vector<uint8_t> firstPack;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, writes of " + std::to_string(c.writeBytes));
    std::string storeDir = dir / ("store" + std::to_string(c.threads) + "-" +
                                  std::to_string(c.writeBytes));
    std::unique_ptr<Store> store = StoreWithThreads(storeDir, ChunkerKind::kCdc, c.threads);
    ASSERT_TRUE(store);
    ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data, c.writeBytes), 0u);
    uint32_t handle = 0;
    ASSERT_EQ(store->Create(test_support::W("dropped").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr,
                            &handle, nullptr, nullptr),
              0u);
    for (size_t at = 0; at < 9 * M; at += M) {
      uint32_t count = 0;
      ASSERT_EQ(store->Write(handle, static_cast<uint32_t>(at), 0, M, data.data() + at, &count),
                0u);
    }
    ASSERT_EQ(store->Close(handle, kCloseDiscard), 0u);
    uint32_t result = 1;
    EXPECT_TRUE(test_support::ReadWhole(store.get(), "f", &result) == data);
    EXPECT_EQ(result, 0u);
    store.reset();
    std::vector<uint8_t> pack = test_support::ReadLocalFile(storeDir + "/packs/00000001.pack");
    if (firstPack.empty()) firstPack = pack;
    EXPECT_FALSE(pack.empty());
    EXPECT_TRUE(pack == firstPack) << "the chunks differ from one thread's";
  }
}

// Content-defined cuts found from marks scanned on the workers are the
// cuts of one thread also when scanned bytes not yet cut change:
// overwritten just behind the end, cut off by a smaller size, extended
// over a gap. (The changes stay within the last bytes, which one thread
// has not cut either.)
TEST(ConcurrentBackups, ScannedCutsFollowChangesToTheUncutBytes) {
  struct Op {
    enum Kind { kWrite, kSize, kEndSegment } kind;
    uint64_t offset;  // the write's offset, or the new size
    uint32_t n;       // the write's length
    int source;       // which bytes it writes
  };
  constexpr uint64_t M = 4 << 20;  // the writer scans in stretches of this
  // Source 2 is zeros, in which no chunk may end before the longest
  // chunk: after the first scan the tail holds some 40000 scanned zeros.
  const std::vector<Op> ops = {
      {Op::kWrite, 0, M - 40000, 0},
      {Op::kWrite, M - 40000, 40000, 2},
      {Op::kWrite, M - 30000, 30200, 1},  // over scanned bytes not yet cut
      {Op::kWrite, M + 200, M, 0},
      {Op::kSize, 2 * M + 100, 0, 0},  // cuts scanned bytes off
      {Op::kWrite, 2 * M + 100, 1500000, 1},
      {Op::kEndSegment, 0, 0, 0},
      {Op::kWrite, 3 * M, 700000, 0},  // a gap of zeros before it
      {Op::kWrite, 3 * M + 700000, M, 1},
      {Op::kSize, 4 * M + 700000 - 50, 0, 0},
      {Op::kWrite, 4 * M + 700000 - 50, 100, 0},
  };
  std::vector<uint8_t> sources[3] = {RandomBytes(5 * M, 17), RandomBytes(5 * M, 18),
                                     std::vector<uint8_t>(5 * M, 0)};
  ScratchDir dir;
  std::vector<uint8_t> packs[2];
  std::vector<uint8_t> back[2];
  unsigned threads[2] = {1, 4};
  for (int i = 0; i < 2; ++i) {
    std::string storeDir = dir / ("store" + std::to_string(i));
    std::unique_ptr<Store> store = StoreWithThreads(storeDir, ChunkerKind::kCdc, threads[i]);
    ASSERT_TRUE(store);
    uint32_t handle = 0;
    ASSERT_EQ(store->Create(test_support::W("f").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle,
                            nullptr, nullptr),
              0u);
    for (const Op& op : ops) {
      uint32_t count = 0;
      uint32_t result = 0;
      if (op.kind == Op::kWrite)
        result = store->Write(handle, static_cast<uint32_t>(op.offset), 0, op.n,
                              sources[op.source].data() + op.offset, &count);
      else if (op.kind == Op::kSize)
        result = store->SetInfo(handle, kSetInfoSize, static_cast<uint32_t>(op.offset), 0, 0, 0, 0,
                                0, 0, 0);
      else
        result = store->Control(handle, kControlEndSegment, 0);
      ASSERT_EQ(result, 0u) << "threads " << threads[i];
    }
    ASSERT_EQ(store->Close(handle, 0), 0u);
    uint32_t result = 1;
    back[i] = test_support::ReadWhole(store.get(), "f", &result);
    EXPECT_EQ(result, 0u);
    store.reset();
    packs[i] = test_support::ReadLocalFile(storeDir + "/packs/00000001.pack");
  }
  EXPECT_EQ(back[0].size(), 4 * M + 700000 + 50);
  EXPECT_TRUE(back[0] == back[1]) << "the files read back differ";
  EXPECT_TRUE(packs[0] == packs[1]) << "the chunks differ";
}

// The index rows of new chunks written ahead while files are written
// serve the commit (one row per distinct chunk, every byte read back,
// check sound); those of a file that is then discarded name durable bytes
// that no snapshot uses, and wait for a prune, which removes them.
TEST(ConcurrentBackups, RowsWrittenAheadServeTheCommitAndWaitForAPruneWhenUnused) {
  ScratchDir dir;
  std::string storeDir = dir / "store";
  std::string error;
  ASSERT_TRUE(CreateStoreFolder(storeDir, ChunkerKind::kFixed, &error)) << error;
  StoreOptions options;
  options.threads = 4;
  options.earlyRowChunks = 50;  // sets of 50 chunks: many sets ahead of the commit
  std::unique_ptr<Store> store = Store::Open(storeDir, options, &error);
  ASSERT_TRUE(store) << error;
  std::vector<uint8_t> kept = MixedFile(21);
  ASSERT_EQ(test_support::WriteWhole(store.get(), "kept", kept, 100000), 0u);
  StoreStats totals;
  ASSERT_TRUE(store->ReadTotals(&totals, &error)) << error;
  EXPECT_EQ(totals.chunks, store->Counters().chunksNew);

  // A file of new chunks, written past several sets, then discarded.
  std::vector<uint8_t> dropped = RandomBytes(2 << 20, 22);
  uint32_t handle = 0;
  ASSERT_EQ(store->Create(test_support::W("dropped").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle,
                          nullptr, nullptr),
            0u);
  uint32_t count = 0;
  ASSERT_EQ(
      store->Write(handle, 0, 0, static_cast<uint32_t>(dropped.size()), dropped.data(), &count),
      0u);
  uint8_t first = 0;
  ASSERT_EQ(store->Read(handle, 0, 0, 1, &first, &count), 0u);  // every chunk in the packs
  ASSERT_EQ(store->Close(handle, kCloseDiscard), 0u);
  store.reset();

  CheckReport check;
  ASSERT_TRUE(CheckStore(storeDir, CheckOptions{true}, nullptr, &check, &error)) << error;
  EXPECT_TRUE(check.problems.empty());
  EXPECT_GE(check.unusedChunks, 200u) << "the discarded file's rows were not written ahead";
  PruneReport prune;
  ASSERT_TRUE(PruneStore(storeDir, nullptr, &prune, &error)) << error;
  EXPECT_EQ(prune.chunksRemoved, check.unusedChunks);
  ASSERT_TRUE(CheckStore(storeDir, CheckOptions{true}, nullptr, &check, &error)) << error;
  EXPECT_TRUE(check.problems.empty());
  EXPECT_EQ(check.unusedChunks, 0u);
  store = Store::Open(storeDir, options, &error);
  ASSERT_TRUE(store) << error;
  uint32_t result = 1;
  EXPECT_TRUE(test_support::ReadWhole(store.get(), "kept", &result) == kept);
  EXPECT_EQ(result, 0u);
}

TEST(ConcurrentBackups, WritersShareThePipelineWorkers) {
  ScratchDir dir;
  std::unique_ptr<Store> store = StoreWithThreads(dir / "store", ChunkerKind::kCdc, 3);
  ASSERT_TRUE(store);
  std::vector<uint8_t> files[3] = {MixedFile(5), MixedFile(6), MixedFile(5)};
  uint32_t results[3] = {1, 1, 1};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&, i] {
      results[i] = test_support::WriteWhole(store.get(), "f" + std::to_string(i), files[i], 200000);
    });
  for (std::thread& writer : writers) writer.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i], 0u) << i;
    uint32_t result = 1;
    std::vector<uint8_t> back =
        test_support::ReadWhole(store.get(), "f" + std::to_string(i), &result);
    EXPECT_TRUE(back == files[i]) << i;
    EXPECT_EQ(result, 0u) << i;
  }
}

TEST(ConcurrentBackups, RewritesAndReadsWhileChunksAreInFlight) {
  ScratchDir dir;
  std::unique_ptr<Store> store = StoreWithThreads(dir / "store", ChunkerKind::kFixed, 4);
  ASSERT_TRUE(store);
  std::vector<uint8_t> data = MixedFile(9);
  uint32_t handle = 0;
  ASSERT_EQ(store->Create(test_support::W("r").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle,
                          nullptr, nullptr),
            0u);
  uint32_t count = 0;
  ASSERT_EQ(store->Write(handle, 0, 0, 3 << 20, data.data(), &count), 0u);
  // Bytes below what was cut, still with the workers: patched, then read.
  std::vector<uint8_t> patch = RandomBytes(5000, 10);
  std::copy(patch.begin(), patch.end(), data.begin() + 1000000);
  ASSERT_EQ(store->Write(handle, 1000000, 0, 5000, patch.data(), &count), 0u);
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(store->Read(handle, 999000, 0, 4096, back.data(), &count), 0u);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 999000));
  ASSERT_EQ(store->Write(handle, 3 << 20, 0, static_cast<uint32_t>(data.size() - (3 << 20)),
                         data.data() + (3 << 20), &count),
            0u);
  ASSERT_EQ(store->Close(handle, 0), 0u);
  uint32_t result = 1;
  EXPECT_TRUE(test_support::ReadWhole(store.get(), "r", &result) == data);
  EXPECT_EQ(result, 0u);
}

// A random run of appends, overwrites (of cut chunks, of the scanned and
// the unscanned tail), writes past the end, size changes both ways and
// segment ends, with reads in between, goes through a store that cuts on
// one thread and one whose content-defined cuts come from marks scanned
// on the workers: every read gives what an in-memory copy holds, and both
// commit the same chunks, the same pack bytes and the copy's content
// hash. Writes mix random bytes, long zero runs and repeated blocks.
TEST(ConcurrentBackups, RandomEditsStoreWhatOneThreadStores) {
  constexpr uint64_t M = 1 << 20;
  struct Op {
    enum Kind { kWrite, kSize, kEndSegment, kRead } kind;
    uint64_t offset;             // of the write or read, or the new size
    std::vector<uint8_t> bytes;  // what a write writes
    uint32_t n;                  // a read's length
  };
  struct Committed {
    std::vector<uint8_t> pack;
    std::vector<std::pair<ChunkHash, uint32_t>> recipe;
    ContentHash contentHash;
  };
  const std::vector<uint8_t> block = RandomBytes(40000, 99);
  for (uint64_t seed : {1, 2, 3}) {
    std::mt19937_64 random(seed);
    const std::vector<uint8_t> noise = RandomBytes(16 * M, seed + 100);
    auto below = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
    auto length = [&](unsigned bits) { return 1 + below(uint64_t{1} << (1 + below(bits))); };
    std::vector<Op> ops;
    uint64_t size = 0;
    while (ops.size() < 50) {
      Op op{Op::kWrite, size, {}, 0};
      switch (below(size > 12 * M ? 1 : 12)) {
        case 0:  // cut to a smaller size, mostly near the end
          op.kind = Op::kSize;
          op.offset = below(4) != 0 ? size - below(std::min(size, length(21))) : below(size);
          break;
        case 1:  // an overwrite anywhere
          op.offset = below(size);
          op.bytes.resize(length(18));
          break;
        case 2:  // an overwrite within the last few MiB
          op.offset = size - below(std::min(size, 6 * M));
          op.bytes.resize(length(18));
          break;
        case 3:  // an overwrite within the last chunk or two
          op.offset = size - below(std::min<uint64_t>(size, 16000));
          op.bytes.resize(length(15));
          break;
        case 4:
          op.kind = Op::kEndSegment;
          break;
        case 5:
          op.kind = Op::kSize;
          op.offset = size + length(20);
          break;
        case 6:  // past the end
          op.offset = size + length(21);
          op.bytes.resize(length(20));
          break;
        case 7:
        case 8:
          op.kind = Op::kRead;
          op.offset = below(size + 100);
          op.n = static_cast<uint32_t>(length(19));
          break;
        case 9:
          op.bytes.resize(M + below(3 * M));
          break;
        default:
          op.bytes.resize(length(22));
          break;
      }
      for (size_t at = 0; at < op.bytes.size();) {
        size_t n = std::min<size_t>(op.bytes.size() - at, length(below(2) == 0 ? 21 : 16));
        uint64_t kind = below(3);
        if (kind == 0) {  // new random bytes, or ones from earlier on
          size_t from = static_cast<size_t>(below(noise.size() - n));
          std::copy(noise.begin() + from, noise.begin() + from + n, op.bytes.begin() + at);
        }
        for (size_t i = 0; kind == 1 && i < n; ++i) op.bytes[at + i] = block[i % block.size()];
        at += n;
      }
      if (op.kind == Op::kSize) size = op.offset;
      if (op.kind == Op::kWrite) size = std::max(size, op.offset + op.bytes.size());
      ops.push_back(std::move(op));
    }

    for (ChunkerKind kind : {ChunkerKind::kFixed, ChunkerKind::kCdc}) {
      SCOPED_TRACE(std::string(ChunkerName(kind)) + ", seed " + std::to_string(seed));
      ScratchDir dir;
      std::vector<uint8_t> model;
      Committed committed[2];
      unsigned threads[2] = {1, 4};
      for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE("threads " + std::to_string(threads[s]));
        std::string storeDir = dir / ("store" + std::to_string(s));
        std::unique_ptr<Store> store = StoreWithThreads(storeDir, kind, threads[s]);
        ASSERT_TRUE(store);
        uint32_t handle = 0;
        ASSERT_EQ(store->Create(test_support::W("f").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle,
                                nullptr, nullptr),
                  0u);
        model.clear();
        for (size_t i = 0; i < ops.size(); ++i) {
          const Op& op = ops[i];
          uint32_t low = static_cast<uint32_t>(op.offset);
          uint32_t high = static_cast<uint32_t>(op.offset >> 32);
          uint32_t count = 0;
          if (op.kind == Op::kWrite) {
            ASSERT_EQ(store->Write(handle, low, high, static_cast<uint32_t>(op.bytes.size()),
                                   op.bytes.data(), &count),
                      0u)
                << "op " << i;
            model.resize(std::max<size_t>(model.size(), op.offset + op.bytes.size()));
            std::copy(op.bytes.begin(), op.bytes.end(), model.begin() + op.offset);
          } else if (op.kind == Op::kSize) {
            ASSERT_EQ(store->SetInfo(handle, kSetInfoSize, low, high, 0, 0, 0, 0, 0, 0), 0u)
                << "op " << i;
            model.resize(op.offset);
          } else if (op.kind == Op::kEndSegment) {
            ASSERT_EQ(store->Control(handle, kControlEndSegment, 0), 0u) << "op " << i;
          } else {
            std::vector<uint8_t> back(op.n);
            ASSERT_EQ(store->Read(handle, low, high, op.n, back.data(), &count), 0u) << "op " << i;
            size_t expected =
                op.offset < model.size() ? std::min<size_t>(op.n, model.size() - op.offset) : 0;
            ASSERT_EQ(count, expected) << "op " << i;
            EXPECT_TRUE(std::equal(back.begin(), back.begin() + count, model.begin() + op.offset))
                << "op " << i << " reads other bytes";
          }
        }
        ASSERT_EQ(store->Close(handle, 0), 0u);
        uint32_t result = 1;
        EXPECT_TRUE(test_support::ReadWhole(store.get(), "f", &result) == model);
        EXPECT_EQ(result, 0u);
        store.reset();
        committed[s].pack = test_support::ReadLocalFile(storeDir + "/packs/00000001.pack");
        ASSERT_FALSE(committed[s].pack.empty());
        StoredFile file;
        const std::vector<RecipeChunk> recipe = test_support::CommittedRecipe(storeDir, "f", &file);
        for (const RecipeChunk& chunk : recipe)
          committed[s].recipe.emplace_back(chunk.hash, chunk.location.rawBytes);
        committed[s].contentHash = file.contentHash;
      }
      EXPECT_TRUE(committed[0].contentHash == HashContent(ContentHashKind::kXxh3, model.data(), model.size()));
      EXPECT_TRUE(committed[1].contentHash == committed[0].contentHash);
      EXPECT_EQ(committed[0].recipe.size(), committed[1].recipe.size());
      EXPECT_TRUE(committed[0].recipe == committed[1].recipe) << "the chunks differ";
      EXPECT_TRUE(committed[0].pack == committed[1].pack) << "the pack bytes differ";
    }
  }
}

// Read handles read chunks ahead in runs, on the workers or (one thread)
// on the reading thread: front to back from two threads at once, and with
// jumps back and forth, every byte is right; a damaged entry is still
// reported as damaged.
TEST(ConcurrentBackups, ReadsAheadInRuns) {
  ScratchDir dir;
  std::string storeDir = dir / "store";
  std::unique_ptr<Store> store = StoreWithThreads(storeDir, ChunkerKind::kCdc, 3);
  ASSERT_TRUE(store);
  std::vector<uint8_t> data = MixedFile(11);
  ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data), 0u);
  store.reset();
  auto reopen = [&](unsigned threads) { store = OpenWithThreads(storeDir, threads); };
  for (unsigned threads : {1u, 3u}) {
    reopen(threads);
    ASSERT_TRUE(store);
    uint32_t results[2] = {1, 1};
    std::vector<uint8_t> read[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
      readers.emplace_back(
          [&, i] { read[i] = test_support::ReadWhole(store.get(), "f", &results[i], 100000); });
    for (std::thread& reader : readers) reader.join();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(results[i], 0u) << threads;
      EXPECT_TRUE(read[i] == data) << threads << " threads, reader " << i;
    }
    uint32_t handle = 0;
    ASSERT_EQ(store->Create(test_support::W("f").c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle,
                            nullptr, nullptr),
              0u);
    for (uint32_t offset : {5000000u, 10000u, 3000000u, 10000u, 6000000u}) {
      std::vector<uint8_t> piece(70000);
      uint32_t count = 0;
      ASSERT_EQ(store->Read(handle, offset, 0, 70000, piece.data(), &count), 0u) << offset;
      ASSERT_EQ(count, 70000u);
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + offset))
          << threads << " threads, offset " << offset;
    }
    store->Close(handle, 0);
    store.reset();
  }

  // One byte of a stored entry in the middle of the random stretch.
  std::string pack = storeDir + "/packs/00000001.pack";
  std::vector<uint8_t> bytes = test_support::ReadLocalFile(pack);
  bytes[bytes.size() / 4] ^= 0x01;
  test_support::WriteLocalFile(pack, bytes);
  for (unsigned threads : {1u, 3u}) {
    reopen(threads);
    ASSERT_TRUE(store);
    uint32_t result = 0;
    test_support::ReadWhole(store.get(), "f", &result);
    EXPECT_EQ(result, gm_result::kCrcError) << threads;
  }
}

// An allocation on the reading thread that fails in the middle of a read
// of chunks read ahead (each one in turn) fails that read alone: read
// again, it gives the right bytes, and the file's hash checks at its end.
TEST(ConcurrentBackups, AReadThatRanOutOfMemoryReadsRightAgain) {
  ScratchDir dir;
  std::string storeDir = dir / "store";
  std::unique_ptr<Store> store = StoreWithThreads(storeDir, ChunkerKind::kFixed, 3);
  ASSERT_TRUE(store);
  // One chunk again and again after a random stretch: a run each time.
  std::vector<uint8_t> data = RandomBytes(1 << 20, 8);
  std::vector<uint8_t> chunk = RandomBytes(kFixedChunkBytes, 9);
  for (int i = 0; i < 200; ++i) data.insert(data.end(), chunk.begin(), chunk.end());
  ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data), 0u);
  for (unsigned threads : {1u, 3u}) {
    store.reset();
    store = OpenWithThreads(storeDir, threads);
    ASSERT_TRUE(store);
    bool failed = true;
    for (long n = 0; failed; ++n) {
      failed = false;
      uint32_t handle = 0;
      ASSERT_EQ(store->Create(test_support::W("f").c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle,
                              nullptr, nullptr),
                0u);
      std::vector<uint8_t> read(data.size());
      uint32_t offset = 0;
      uint32_t result = 0;
      test_support::FailAllocationAfter(n);
      while (offset < read.size()) {
        uint32_t count = 0;
        result = store->Read(handle, offset, 0, 1 << 20, read.data() + offset, &count);
        if (result == gm_result::kOutOfMemory) {
          failed = true;  // the next allocation succeeds
          continue;
        }
        if (result != 0) break;
        offset += count;
      }
      test_support::FailAllocationAfter(-1);
      store->Close(handle, 0);
      ASSERT_EQ(result, 0u) << threads << " threads, allocation " << n;
      EXPECT_TRUE(read == data) << threads << " threads, allocation " << n;
    }
  }
}

// Worker threads that find no room (the cut scans of a write, the runs
// read ahead, the pack writes behind) end nothing: a write that needed the
// room fails with 14, a read reads the chunks itself, and the store works
// once there is room again.
TEST(ConcurrentBackups, WorkersWithoutRoomFailTheirCallOrLeaveTheWorkToIt) {
  ScratchDir dir;
  std::string storeDir = dir / "store";
  std::unique_ptr<Store> store = StoreWithThreads(storeDir, ChunkerKind::kCdc, 3);
  ASSERT_TRUE(store);
  std::vector<uint8_t> data = MixedFile(13);
  ASSERT_EQ(test_support::WriteWhole(store.get(), "f", data), 0u);
  // Reopened, so that its pack is no longer the one being appended to and
  // is read ahead.
  store.reset();
  store = OpenWithThreads(storeDir, 3);
  ASSERT_TRUE(store);

  test_support::FailAllocationsOfOtherThreads(true);
  uint32_t result = 1;
  std::vector<uint8_t> read = test_support::ReadWhole(store.get(), "f", &result);
  const uint32_t written = test_support::WriteWhole(store.get(), "g", data);
  test_support::FailAllocationsOfOtherThreads(false);
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(read == data) << "the reader read what the workers could not";
  EXPECT_TRUE(written == 0 || written == gm_result::kOutOfMemory) << written;

  ASSERT_EQ(test_support::WriteWhole(store.get(), "g", data), 0u);
  EXPECT_TRUE(test_support::ReadWhole(store.get(), "g", &result) == data);
  EXPECT_EQ(result, 0u);
}

}  // namespace
}  // namespace grainmere_host
