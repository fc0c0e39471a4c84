// The bytes of records and checkpoints, and the keys that order them.
#include "ledger/commit_record.h"

#include <gtest/gtest.h>

namespace grainmere_ledger {
namespace {

// Each field gets a value of its own, so that two fields swapped in the encoding show up. The
// number has eight different bytes to expose a wrong byte order, and the nonce is marked at both
// ends to expose a short copy.
CommitRecord Sample() {
  CommitRecord record;
  record.number = 0x0102030405060708ull;
  record.kind = RecordKind::kPrune;
  record.base = 7;
  record.epoch = 3;
  record.nextSnapshotId = 12;
  record.nonce[0] = 0xa5;
  record.nonce[15] = 0x5a;
  record.host = "backup-host-2";
  record.payload = {0, 1, 2, 0xff};
  return record;
}

TEST(CommitRecord, ReadsBackAsWritten) {
  const std::vector<uint8_t> bytes = EncodeRecord(Sample());
  // The number is little-endian right after the magic.
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "GMRECRD1");
  // The lowest byte of 0x0102030405060708 is 0x08 and comes first, at offset 8; the highest, 0x01,
  // comes last, at offset 15.
  EXPECT_EQ(bytes[8], 0x08);
  EXPECT_EQ(bytes[15], 0x01);
  CommitRecord read;
  std::string why;
  ASSERT_TRUE(DecodeRecord(bytes.data(), bytes.size(), &read, &why)) << why;
  const CommitRecord sample = Sample();
  EXPECT_EQ(read.number, sample.number);
  EXPECT_EQ(read.kind, sample.kind);
  EXPECT_EQ(read.nonce, sample.nonce);
  EXPECT_EQ(read.base, sample.base);
  EXPECT_EQ(read.epoch, sample.epoch);
  EXPECT_EQ(read.nextSnapshotId, sample.nextSnapshotId);
  EXPECT_EQ(read.host, sample.host);
  EXPECT_EQ(read.payload, sample.payload);
}

TEST(CommitRecord, DamagedBytesAreRefused) {
  const std::vector<uint8_t> good = EncodeRecord(Sample());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"cut before its hash", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"a payload bit flipped", good},
      {"another magic", good},
      {"one byte more", good},
  };
  // The flipped byte lies just ahead of the last 32, so length and magic stay right and only a
  // check of the contents can refuse it.
  cases[2].bytes[good.size() - 33] ^= 0x10;
  cases[3].bytes[0] = 'X';
  cases[4].bytes.push_back(0);
  for (const Case& c : cases) {
    CommitRecord read;
    // The preset 99 shows that a refused decode resets the record instead of leaving old values in
    // it.
    read.number = 99;
    std::string why;
    EXPECT_FALSE(DecodeRecord(c.bytes.data(), c.bytes.size(), &read, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(read.number, 0u) << c.what;
  }
}

// Keys are padded to 16 lower-case hex digits because a store lists them as text: unpadded, "f"
// would sort after "10" although 0xf is less than 0x10.
TEST(CommitRecord, KeysSortAsTheirNumbers) {
  EXPECT_EQ(RecordKey(1), "records/0000000000000001");
  EXPECT_LT(RecordKey(0xf), RecordKey(0x10));
  EXPECT_LT(CheckpointKey(0xffff), CheckpointKey(0x10000));
  struct Case {
    std::string key;
    bool ok;
    uint64_t number;
  } cases[] = {
      {CheckpointKey(0x1a2b), true, 0x1a2b},
      {"checkpoints/00000000000001A2", false, 0},
      {"checkpoints/1", false, 0},
      {RecordKey(4), false, 0},
      {"checkpoints/0000000000000004.tmp", false, 0},
  };
  for (const Case& c : cases) {
    // Starting from 7 shows that a refused key sets the number to 0.
    uint64_t number = 7;
    EXPECT_EQ(ParseCheckpointKey(c.key, &number), c.ok) << c.key;
    EXPECT_EQ(number, c.number) << c.key;
  }
}

}  // namespace
}  // namespace grainmere_ledger
