// The store through the protocol-manager interface: the contracts the
// filter relies on, and the meanings the store gives the other arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/process_heap.h"
#include "store/store.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::RandomBytes;
using test_support::ReadWhole;
using test_support::ScratchDir;
using test_support::W;
using test_support::WriteWhole;

// Exercises a Store through its numeric-result calls: Create opens a name and hands out a handle,
// Read and Write move bytes through it, and Close or Release ends it. The fixture gives each test
// a new fixed-chunker store in its own scratch folder, and the small helpers keep the long
// argument lists out of the tests. Content written through a handle stays private until that
// handle is closed or released, so most tests write, close, then read back by name. StoreWrites
// stands apart: it makes its own store and runs once per chunker against an in-memory model.
class StoreContract : public ::testing::Test {
 protected:
  void SetUp() override { store = test_support::MakeStore(dir / "store", ChunkerKind::kFixed); }

  // Returns Create's result unchecked, so that tests can expect refusals as well as success. In
  // these tests mode 1 opens an existing file for reading and mode 2 starts a new content for
  // writing.
  uint32_t Open(const std::string& name, uint32_t mode, uint32_t* handle,
                FileInfoRecord* record = nullptr) {
    WideString wide = W(name);
    return store->Create(wide.c_str(), 0, 0, 0, 0, mode, 0, 0, nullptr, handle, nullptr, record);
  }
  uint32_t WriteAt(uint32_t handle, uint64_t offset, const std::vector<uint8_t>& data) {
    uint32_t count = 0;
    // The offset travels as two 32-bit halves, low half first: 1 << 40 would go as low 0, high
    // 256.
    uint32_t result =
        store->Write(handle, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                     static_cast<uint32_t>(data.size()), data.data(), &count);
    // A write is all or nothing here: the count equals the full length on success and must be 0 on
    // any failure.
    EXPECT_EQ(count, result == 0 ? data.size() : 0u);
    return result;
  }
  std::vector<uint8_t> Contents(const std::string& name) {
    uint32_t result = 0;
    std::vector<uint8_t> data = ReadWhole(store.get(), name, &result);
    EXPECT_EQ(result, 0u) << name;
    return data;
  }
  // Hands back the size and puts QueryInfo's result in *result. For a missing name the result is
  // what counts, not the size.
  uint64_t QueriedSize(const std::string& name, uint32_t* result) {
    FileInfoRecord record;
    // Zeroed first, because Size() below is read even when the query failed.
    std::memset(record.bytes, 0, sizeof record.bytes);
    WideString wide = W(name);
    *result = store->QueryInfo(wide.c_str(), &record);
    return record.Size();
  }

  // Declared before the store on purpose: members are destroyed in reverse order, so the store is
  // gone before its scratch folder is.
  ScratchDir dir;
  std::unique_ptr<Store> store;
};

TEST_F(StoreContract, CreateModes) {
  ASSERT_EQ(WriteWhole(store.get(), "there", RandomBytes(1000, 1)), 0u);
  // Mode 2 on the existing "there" must report size 0, not 1000, since the new content starts
  // empty. Modes 0 and 3 are refused with 87 even though the name exists.
  struct {
    const char* name;
    uint32_t mode;
    uint32_t result;
    uint64_t recordSize;
  } cases[] = {
      {"there", 1, 0, 1000}, {"missing", 1, 2, 0}, {"there", 2, 0, 0},
      {"new", 2, 0, 0},      {"there", 0, 87, 0},  {"there", 3, 87, 0},
  };
  for (const auto& c : cases) {
    // A non-zero start value, so that the check for 0 after a refusal proves that Create wrote the
    // handle itself.
    uint32_t handle = 0xDEAD;
    FileInfoRecord record;
    // Filled with junk, so that a size or name that Create left unset would not pass by luck.
    std::memset(record.bytes, 0xAB, sizeof record.bytes);
    uint32_t result = Open(c.name, c.mode, &handle, &record);
    EXPECT_EQ(result, c.result) << c.name << " mode " << c.mode;
    if (result == 0) {
      EXPECT_NE(handle, 0u) << c.name << " mode " << c.mode;
      EXPECT_EQ(record.Size(), c.recordSize) << c.name << " mode " << c.mode;
      EXPECT_EQ(record.NameString(), W(c.name)) << c.name << " mode " << c.mode;
      // Discarding keeps the rows independent: the mode 2 rows leave neither an open writer nor a
      // new content behind, which the checks after the loop confirm.
      EXPECT_EQ(store->Close(handle, kCloseDiscard), 0u);
    } else {
      EXPECT_EQ(handle, 0u) << c.name << " mode " << c.mode;
    }
  }
  uint32_t result = 0;
  EXPECT_EQ(QueriedSize("there", &result), 1000u) << "discarded writers keep the old content";
  QueriedSize("new", &result);
  EXPECT_EQ(result, 2u) << "a discarded new file never appears";
}

TEST_F(StoreContract, AFileAppearsWhole_OnlyWhenClosed) {
  std::vector<uint8_t> old = RandomBytes(30000, 2);
  std::vector<uint8_t> fresh = RandomBytes(50000, 3);
  ASSERT_EQ(WriteWhole(store.get(), "f", old), 0u);
  uint32_t reader = 0;
  // Opened before the writer, so this handle is tied to the old 30000 bytes; the end of the
  // replacement check reads through it.
  ASSERT_EQ(Open("f", 1, &reader), 0u);

  uint32_t writer = 0;
  ASSERT_EQ(Open("f", 2, &writer), 0u);
  ASSERT_EQ(WriteAt(writer, 0, fresh), 0u);
  uint32_t result = 0;
  EXPECT_EQ(QueriedSize("f", &result), old.size()) << "not visible before close";
  // Contents opens the name again while the writer is still open, so this also shows that a
  // pending write does not block readers.
  EXPECT_EQ(Contents("f"), old);
  ASSERT_EQ(store->Close(writer, 0), 0u);
  EXPECT_EQ(QueriedSize("f", &result), fresh.size());
  EXPECT_EQ(Contents("f"), fresh);

  // A handle opened before the replacement goes on reading what it opened.
  std::vector<uint8_t> buffer(old.size());
  uint32_t count = 0;
  // One read for all 30000 old bytes. Had the handle moved to the replacement, the count would
  // still be 30000, so the bytes are compared too.
  EXPECT_EQ(store->Read(reader, 0, 0, static_cast<uint32_t>(buffer.size()), buffer.data(), &count),
            0u);
  EXPECT_EQ(count, old.size());
  EXPECT_EQ(buffer, old);
  EXPECT_EQ(store->Close(reader, 0), 0u);

  // Release commits like Close.
  ASSERT_EQ(Open("g", 2, &writer), 0u);
  ASSERT_EQ(WriteAt(writer, 0, old), 0u);
  EXPECT_EQ(store->Release(writer), 0u);
  EXPECT_EQ(Contents("g"), old);
}

TEST_F(StoreContract, ReadIsShortAtTheEndAndCountsWhatItDelivered) {
  std::vector<uint8_t> data = RandomBytes(20000, 4);
  ASSERT_EQ(WriteWhole(store.get(), "f", data), 0u);
  uint32_t handle = 0;
  ASSERT_EQ(Open("f", 1, &handle), 0u);
  // The file holds 20000 bytes, so 100 bytes asked at 19990 give 10, and a read at or past the end
  // gives 0 and still succeeds. The offset 1 << 40 has a low half of 0: a Read that ignored the
  // high half would deliver 5 bytes from the start.
  struct {
    uint64_t offset;
    uint32_t length;
    uint32_t count;
  } cases[] = {
      {0, 100, 100},      {8190, 10, 10},    {19990, 100, 10}, {20000, 5, 0},
      {1ull << 40, 5, 0}, {0, 30000, 20000}, {100, 0, 0},
  };
  for (const auto& c : cases) {
    // One byte more than asked, so that buffer[count] exists even after a full read, and the
    // buffer is not empty for length 0.
    std::vector<uint8_t> buffer(c.length + 1, 0xEE);
    uint32_t count = 0xFFFF;
    EXPECT_EQ(store->Read(handle, static_cast<uint32_t>(c.offset),
                          static_cast<uint32_t>(c.offset >> 32), c.length, buffer.data(), &count),
              0u)
        << c.offset;
    EXPECT_EQ(count, c.count) << c.offset;
    // Without this guard the offset 1 << 40 would form a pointer far outside the data.
    if (count > 0) {
      EXPECT_EQ(0, std::memcmp(buffer.data(), data.data() + c.offset, count)) << c.offset;
    }
    EXPECT_EQ(buffer[count], 0xEE) << "nothing past the count is written, offset " << c.offset;
  }
  uint32_t count = 7;
  uint8_t buffer[10];
  // A handle that was never given out is refused with 6, and the count is reset from 7 to 0 rather
  // than left alone.
  EXPECT_EQ(store->Read(0x7777, 0, 0, 10, buffer, &count), 6u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(store->Close(handle, 0), 0u);
  EXPECT_EQ(store->Close(handle, 0), 6u) << "a closed handle is gone";
}

// Writes at any offset, segment ends and size changes, checked against a
// plain byte vector after every step, for both chunkers.
class StoreWrites : public ::testing::TestWithParam<ChunkerKind> {};

// Keeps a byte vector in step with the file through 300 random operations and compares the two.
// The fixed seed makes a failing step repeatable, and gives both chunkers the same sequence.
TEST_P(StoreWrites, AnyOffsetMatchesAPlainBuffer) {
  ScratchDir dir;
  std::unique_ptr<Store> store = test_support::MakeStore(dir / "store", GetParam());
  std::vector<uint8_t> model;
  std::mt19937_64 random(11);
  uint32_t handle = 0;
  WideString name = W("f");
  ASSERT_EQ(store->Create(name.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr, nullptr),
            0u);
  for (int step = 0; step < 300; ++step) {
    uint64_t offset;
    // Five picks in ten append, three write inside the file and two leave a gap of up to 19999
    // bytes. While the file is empty, an inside write falls back to offset 0.
    uint64_t pick = random() % 10;
    if (pick < 5)
      offset = model.size();  // appending
    else if (pick < 8)
      offset = model.empty() ? 0 : random() % model.size();  // below the end
    else
      offset = model.size() + random() % 20000;  // past the end: a gap
    size_t length = 1 + random() % 70000;
    std::vector<uint8_t> data = RandomBytes(length, random());
    // About one write in four is all zeros, so stored zeros are compared along with the zeros of
    // gaps.
    if (random() % 4 == 0) std::fill(data.begin(), data.end(), 0);
    uint32_t count = 0;
    // The high half can stay 0 because the file is cut back whenever it passes 6 MiB, far below 4
    // GiB.
    ASSERT_EQ(store->Write(handle, static_cast<uint32_t>(offset), 0, static_cast<uint32_t>(length),
                           data.data(), &count),
              0u)
        << "step " << step;
    // Growing with zeros states the rule for gaps: bytes never written read as 0. A write inside
    // the file must not shorten it, hence the size test.
    if (model.size() < offset + length) model.resize(offset + length, 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    // Ending a segment must not change the content, so the model is left untouched.
    if (random() % 5 == 0) {
      ASSERT_EQ(store->Control(handle, kControlEndSegment, 0), 0u);
    }
    if (random() % 25 == 0) {
      // Picks anything from 0 to 29999 bytes past the end, so the size both shrinks and grows;
      // added bytes must read as 0.
      uint64_t size = random() % (model.size() + 30000);
      ASSERT_EQ(
          store->SetInfo(handle, kSetInfoSize, static_cast<uint32_t>(size), 0, 0, 0, 0, 0, 0, 0),
          0u);
      model.resize(size, 0);
    }
    if (step % 50 == 0 && !model.empty()) {
      // The writer reads what it wrote so far, cut or not.
      uint64_t at = random() % model.size();
      std::vector<uint8_t> buffer(80000);
      uint32_t got = 0;
      ASSERT_EQ(store->Read(handle, static_cast<uint32_t>(at), 0, 80000, buffer.data(), &got), 0u);
      // The position is below the size, so at least one byte is due; near the end the read is
      // short. With 50000 bytes left, 80000 asked must give 50000.
      ASSERT_EQ(got, std::min<uint64_t>(80000, model.size() - at));
      ASSERT_EQ(0, std::memcmp(buffer.data(), model.data() + at, got)) << "step " << step;
    }
    // Keeps the file bounded, and tests a large cut in the middle of writing.
    if (model.size() > (6u << 20)) {
      ASSERT_EQ(store->SetInfo(handle, kSetInfoSize, 1u << 20, 0, 0, 0, 0, 0, 0, 0), 0u);
      model.resize(1u << 20);
    }
  }
  ASSERT_EQ(store->Close(handle, 0), 0u);
  uint32_t result = 0;
  std::vector<uint8_t> stored = ReadWhole(store.get(), "f", &result, 12345);
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(stored.size(), model.size());
  EXPECT_TRUE(stored == model);
}

INSTANTIATE_TEST_SUITE_P(BothChunkers, StoreWrites,
                         ::testing::Values(ChunkerKind::kFixed, ChunkerKind::kCdc));

TEST_F(StoreContract, HandleArgumentsAndRefusals) {
  ASSERT_EQ(WriteWhole(store.get(), "r", RandomBytes(100, 5)), 0u);
  uint32_t reader = 0;
  uint32_t writer = 0;
  ASSERT_EQ(Open("r", 1, &reader), 0u);
  ASSERT_EQ(Open("w", 2, &writer), 0u);
  uint8_t byte = 1;
  uint32_t count = 0;
  // The calls run while this table is built, from top to bottom, and the order matters: the size
  // is set to 10 after the refused write, and the last row needs "w" still open. That last row
  // lends count as the handle to fill.
  struct {
    const char* what;
    uint32_t result;
    uint32_t expected;
  } cases[] = {
      {"write on a read handle", store->Write(reader, 0, 0, 1, &byte, &count), 5},
      {"write on an unknown handle", store->Write(0x7777, 0, 0, 1, &byte, &count), 6},
      {"write without a count", store->Write(writer, 0, 0, 1, &byte, nullptr), 87},
      {"end segment", store->Control(writer, kControlEndSegment, 0), 0},
      {"end segment, argument 1", store->Control(writer, kControlEndSegment, 1), 87},
      {"end segment on a read handle", store->Control(reader, kControlEndSegment, 0), 5},
      {"another control code", store->Control(writer, 7, 0), 1},
      {"set size", store->SetInfo(writer, kSetInfoSize, 10, 0, 0, 0, 0, 0, 0, 0), 0},
      {"set size on a read handle", store->SetInfo(reader, kSetInfoSize, 10, 0, 0, 0, 0, 0, 0, 0),
       5},
      {"another set-info class", store->SetInfo(writer, 4, 0, 0, 0, 0, 0, 0, 0, 0), 87},
      {"flush a writer", store->Flush(writer, 0), 0},
      {"flush a reader", store->Flush(reader, 0), 0},
      {"flush an unknown handle", store->Flush(0x7777, 0), 6},
      {"same name written twice", Open("w", 2, &count), 32},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(store->Close(writer, 0), 0u);
  // Ten zero bytes also prove that the write refused for its missing count left no byte behind, as
  // that byte was 1.
  EXPECT_EQ(Contents("w"), std::vector<uint8_t>(10, 0)) << "the set size holds";
  EXPECT_EQ(store->Close(reader, 0), 0u);
}

TEST_F(StoreContract, ANameBeingWrittenIsRefusedInEveryStoreObject) {
  // A second object over the same folder, so the refusal cannot come from a list that one object
  // keeps for itself.
  std::unique_ptr<Store> other = test_support::OpenStore(dir / "store");
  uint32_t writer = 0;
  ASSERT_EQ(Open("busy", 2, &writer), 0u);
  WideString wide = W("busy");
  uint32_t second = 0;
  EXPECT_EQ(other->Create(wide.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &second, nullptr, nullptr),
            32u);
  ASSERT_EQ(store->Close(writer, 0), 0u);
  // The same call as before now succeeds, so the refusal lasted just as long as the writer was
  // open.
  EXPECT_EQ(other->Create(wide.c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &second, nullptr, nullptr),
            0u);
  EXPECT_EQ(other->Close(second, 0), 0u);
}

TEST_F(StoreContract, ListDirectoryGivesAProcessHeapArray) {
  // A non-null start value that is never followed: an empty store must overwrite it with null.
  FileInfoRecord* records = reinterpret_cast<FileInfoRecord*>(1);
  uint32_t count = 99;
  EXPECT_EQ(store->ListDirectory(0, &records, &count), 0u);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(count, 0u);

  // Written out of name order, while the listing is expected sorted by name. The empty file counts
  // as a file; the one still being written does not.
  ASSERT_EQ(WriteWhole(store.get(), "b.vmdk.img", RandomBytes(70000, 6)), 0u);
  ASSERT_EQ(WriteWhole(store.get(), "a.vmdk.hdr", RandomBytes(512, 7)), 0u);
  ASSERT_EQ(WriteWhole(store.get(), "empty", {}), 0u);
  uint32_t open = 0;
  ASSERT_EQ(Open("unfinished", 2, &open), 0u);
  ASSERT_EQ(store->ListDirectory(0, &records, &count), 0u);
  // Must stop the test on a mismatch, because the loop below indexes the three expected rows by
  // this count.
  ASSERT_EQ(count, 3u);
  struct {
    const char* name;
    uint64_t size;
  } expected[] = {{"a.vmdk.hdr", 512}, {"b.vmdk.img", 70000}, {"empty", 0}};
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(records[i].NameString(), W(expected[i].name)) << i;
    EXPECT_EQ(records[i].Size(), expected[i].size) << expected[i].name;
  }
  // The caller owns the array and gives it back to the process heap, not to delete or free.
  grainmere::ProcessHeapRelease(records);
  // A first argument other than the 0 used above is refused with 3, and the count drops from 3 to
  // 0.
  EXPECT_EQ(store->ListDirectory(1, &records, &count), 3u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(store->ListDirectory(0, nullptr, &count), 87u);
  EXPECT_EQ(store->Close(open, kCloseDiscard), 0u);
}

TEST_F(StoreContract, UnknownOperationsAnswerOne) {
  // Each call is made while the table is built; the arguments are arbitrary, since the answer must
  // be 1 whatever they are.
  struct {
    const char* slot;
    uint32_t result;
  } cases[] = {
      {"0", store->Operation0(1, 2, 3, 4)},     {"1", store->Operation1(1, 2, 3, 4)},
      {"5", store->Operation5(1, 2, 3, 4)},     {"7", store->Operation7(1, 2, 3)},
      {"10", store->Operation10(1, 2, 3)},      {"14", store->Operation14(1, 2, 3, 4)},
      {"15", store->Operation15(1, 2, 3, 4)},   {"16", store->Operation16(1, 2, 3, 4)},
      {"17", store->Operation17(1, 2, 3, 4)},   {"18", store->Operation18(1, 2, 3, 4)},
      {"19", store->Operation19(1, 2, 3, 4)},   {"20", store->Operation20(1, 2, 3, 4)},
      {"22", store->Operation22(1, 2, 3, 4)},   {"23", store->TwSetAssociatedFiles(1, nullptr)},
      {"24", store->TwClearAssociatedFiles(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, 1u) << "slot " << c.slot;
}

TEST_F(StoreContract, LogGoesToTheStoreLogFile) {
  EXPECT_EQ(store->Log(6, "Grainmere: Filter loaded\n"), 0u);
  EXPECT_EQ(store->Log(1, "a failure\n"), 0u);
  // Read while the store is still open, so the lines must have reached the file by the time Log
  // returned.
  std::vector<uint8_t> log = test_support::ReadLocalFile(dir / "store/store.log");
  std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("level 6: Grainmere: Filter loaded\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level 1: a failure\n"), std::string::npos) << text;
}

TEST_F(StoreContract, CommittedFilesOutliveTheStoreObject) {
  std::vector<uint8_t> data = RandomBytes(100000, 8);
  ASSERT_EQ(WriteWhole(store.get(), "kept", data), 0u);
  uint32_t open = 0;
  ASSERT_EQ(Open("dropped", 2, &open), 0u);
  ASSERT_EQ(WriteAt(open, 0, data), 0u);
  // Destroys the store while "dropped" has an open handle with data in it. Destruction must not
  // act as a Close, or the name would show up after reopening.
  store.reset();
  store = test_support::OpenStore(dir / "store");
  EXPECT_EQ(Contents("kept"), data);
  uint32_t result = 0;
  QueriedSize("dropped", &result);
  EXPECT_EQ(result, 2u);
}

TEST_F(StoreContract, DamagedChunkDataIsReportedNotReturned) {
  std::vector<uint8_t> data = RandomBytes(40000, 9);
  ASSERT_EQ(WriteWhole(store.get(), "f", data), 0u);
  // Closed before its pack file is changed behind its back, and reopened after, so the read below
  // meets the damage.
  store.reset();
  std::string pack = dir / "store/packs/00000001.pack";
  std::vector<uint8_t> bytes = test_support::ReadLocalFile(pack);
  // Guards the index below, which counts 100 bytes back from the end.
  ASSERT_GT(bytes.size(), 200u);
  bytes[bytes.size() - 100] ^= 0x40;  // inside the last chunk's frame
  test_support::WriteLocalFile(pack, bytes);
  store = test_support::OpenStore(dir / "store");
  uint32_t result = 0;
  ReadWhole(store.get(), "f", &result);
  // The read must fail with 23. One flipped bit keeps the pack's length the same, so a size check
  // alone would miss it.
  EXPECT_EQ(result, 23u);
}

}  // namespace
}  // namespace grainmere_host
