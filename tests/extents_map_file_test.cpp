// The extents-map reader on real files: sorting in the file itself, the
// lookup answers with the forward-only cursor, small files, retried loads,
// and the exclusive hold of a loaded file.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "extents/extents_map_file.h"
#include "platform/exclusive_file.h"
#include "platform/file_removal.h"
#include "platform/last_error.h"
#include "tests/support_scratch_file.h"

namespace grainmere {
namespace {

using testing_support::EncodeRecords;
using testing_support::ScratchFile;

// Preset in the tag before a lookup, so that a test can tell a tag the reader wrote from one it
// left alone. No record in these tests uses it.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;
// 2^63 would be negative as a signed number, so a signed comparison would sort it first instead of
// last.
constexpr uint64_t kHighStart = 0x8000000000000000ull;

// One lookup and its expected answer.
struct Step {
  uint64_t offset;
  // Bytes from the offset to the end of the extent holding it, or in a gap to the next start;
  // kNoValue when nothing follows. With an extent at 100 of length 50 and the next at 200, offset
  // 120 gives 30 and offset 160 gives 40.
  uint64_t distance;
  // The tag of the extent holding the offset, or kNoValue when no extent does.
  uint64_t tag;
};

// The sort is a side effect of the first lookup, which loads the file. Each record is three 8-byte
// numbers (start, length, tag) and moves as a whole; bytes too few to make a record stay at the
// end.
TEST(ExtentsMapFile, SortsTheWholeRecordsInTheFileAndKeepsTheTrailingBytes) {
  // (200, 10, 9) then (100, 50, 7), little-endian, then two stray bytes.
  const std::vector<uint8_t> unsorted = {
      0xC8, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0,
      0x64, 0, 0, 0, 0, 0, 0, 0, 0x32, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0,
      0xAB, 0xCD};
  const std::vector<uint8_t> sorted = {
      0x64, 0, 0, 0, 0, 0, 0, 0, 0x32, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0,
      0xC8, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0,
      0xAB, 0xCD};
  // 23 bytes, one short of a whole record: the longest remainder a file can have.
  std::vector<uint8_t> trailing = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                   0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,
                                   0x15, 0x16, 0x17};
  struct Case {
    const char* what;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
  } cases[] = {
      {"two records and 2 stray bytes", unsorted, sorted},
      {"starts compared unsigned, zeros kept in front",
       EncodeRecords({{kHighStart, 1, 3}, {200, 10, 9}, {0, 5, 5}, {100, 50, 7}}),
       EncodeRecords({{0, 5, 5}, {100, 50, 7}, {200, 10, 9}, {kHighStart, 1, 3}})},
      {"23 stray bytes stay after the records",
       EncodeRecords({{300, 1, 1}, {20, 1, 2}}), EncodeRecords({{20, 1, 2}, {300, 1, 1}})},
  };
  // Index 2 is the last row of the table; it must follow that row if rows are added or moved.
  cases[2].before.insert(cases[2].before.end(), trailing.begin(), trailing.end());
  cases[2].after.insert(cases[2].after.end(), trailing.begin(), trailing.end());
  for (const Case& c : cases) {
    ScratchFile file("sort.map");
    ASSERT_TRUE(file.Write(c.before)) << c.what;
    {
      // The inner scope ends the reader, and with it its hold on the file, before the bytes are
      // read back.
      ExtentsMapFile reader(file.path());
      uint64_t tag = kUntouched;
      // A failed load answers 0, so any other distance shows that the file was loaded. Offset 1
      // lies in a gap in every row, 99 or 19 bytes before the next start.
      EXPECT_NE(reader.LookupExtent(1, tag), 0u) << c.what;
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(file.Read(&bytes)) << c.what;
    EXPECT_EQ(bytes, c.after) << c.what;
  }
}

// The steps of a row share one reader, so their order matters: each lookup passes the records that
// end at or before its offset, for good. After 205 has passed the extent 100 to 150, offset 120 is
// answered as a gap of 80 up to 200. In the wrapping row, the start 2^64 - 6 plus 10 ends at 4, so
// that record is passed at once.
TEST(ExtentsMapFile, AnswersLookupsAtRisingOffsetsWithAForwardOnlyCursor) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::vector<Step> steps;
  } cases[] = {
      {"inside, gap, inside, past the end",
       EncodeRecords({{200, 10, 9}, {100, 50, 7}}),
       {{120, 30, 7}, {160, 40, kNoValue}, {205, 5, 9}, {210, kNoValue, kNoValue}}},
      {"the cursor does not move back",
       EncodeRecords({{200, 10, 9}, {100, 50, 7}}), {{205, 5, 9}, {120, 80, kNoValue}}},
      {"a record at start 0 takes no part",
       EncodeRecords({{0, 100, 5}, {200, 10, 9}}), {{10, 190, kNoValue}, {0, 200, kNoValue}}},
      {"overlapping records: the first not passed wins, then both are passed",
       EncodeRecords({{100, 100, 1}, {150, 10, 2}}), {{155, 45, 1}, {205, kNoValue, kNoValue}}},
      {"the last byte of an extent, then its end",
       EncodeRecords({{100, 50, 7}, {150, 10, 8}}), {{149, 1, 7}, {150, 10, 8}}},
      {"a gap right before an extent",
       EncodeRecords({{100, 50, 7}}), {{99, 1, kNoValue}, {100, 50, 7}}},
      {"starts above 2^63 sort and compare unsigned",
       EncodeRecords({{kHighStart, 16, 3}, {100, 10, 4}}),
       {{105, 5, 4}, {kHighStart + 8, 8, 3}, {kHighStart + 16, kNoValue, kNoValue}}},
      {"a record whose end wraps past 2^64 holds nothing",
       EncodeRecords({{kNoValue - 5, 10, 3}, {1000, 10, 2}}),
       {{1005, 5, 2}, {kNoValue - 3, kNoValue, kNoValue}}},
      {"a record of length 0 holds nothing",
       EncodeRecords({{100, 0, 1}, {200, 10, 2}}), {{100, 100, kNoValue}, {200, 10, 2}}},
      {"offset all ones runs the cursor to the end for good",
       EncodeRecords({{100, 10, 1}}), {{kNoValue, kNoValue, kNoValue}, {100, kNoValue, kNoValue}}},
      {"only records at start 0",
       EncodeRecords({{0, 10, 1}, {0, 20, 2}}), {{5, kNoValue, kNoValue}}},
  };
  for (const Case& c : cases) {
    ScratchFile file("lookup.map");
    ASSERT_TRUE(file.Write(c.file)) << c.what;
    ExtentsMapFile reader(file.path());
    for (const Step& s : c.steps) {
      // Set again for each step, so a tag left over from the step before cannot pass for an
      // answer.
      uint64_t tag = kUntouched;
      EXPECT_EQ(reader.LookupExtent(s.offset, tag), s.distance) << c.what << " at " << s.offset;
      EXPECT_EQ(tag, s.tag) << c.what << " at " << s.offset;
    }
  }
}

// Size 0 fails to load: distance 0, tag untouched. Sizes 1 to 23 load as a map without records, so
// every offset gets kNoValue for both distance and tag.
TEST(ExtentsMapFile, AnEmptyFileDoesNotLoadAndShorterThanARecordLoadsEmpty) {
  for (size_t size = 0; size < kExtentRecordSize; ++size) {
    ScratchFile file("small.map");
    ASSERT_TRUE(file.Write(std::vector<uint8_t>(size, 0x11))) << size;
    ExtentsMapFile reader(file.path());
    for (uint64_t offset : {uint64_t{0}, uint64_t{5}, kNoValue}) {
      uint64_t tag = kUntouched;
      uint64_t distance = reader.LookupExtent(offset, tag);
      if (size == 0) {
        EXPECT_EQ(distance, 0u) << size;
        EXPECT_EQ(tag, kUntouched) << size;
      } else {
        EXPECT_EQ(distance, kNoValue) << size;
        EXPECT_EQ(tag, kNoValue) << size;
      }
    }
    // A loaded file is held; a failed load leaves nothing open.
    ExclusiveFile other;
    EXPECT_EQ(other.Open(file.path()), size == 0) << size;
  }
}

// One reader goes through a missing, an empty and a held file before a load succeeds. Each failure
// must answer 0, leave the tag alone and not be remembered.
TEST(ExtentsMapFile, AFailedLoadIsRetriedAtEveryLookup) {
  ScratchFile file("late.map");
  ExtentsMapFile reader(file.path());
  uint64_t tag = kUntouched;
  EXPECT_EQ(reader.LookupExtent(120, tag), 0u) << "missing";
  EXPECT_EQ(tag, kUntouched);

  ASSERT_TRUE(file.Write({}));
  EXPECT_EQ(reader.LookupExtent(120, tag), 0u) << "empty";
  EXPECT_EQ(tag, kUntouched);

  ASSERT_TRUE(file.Write(EncodeRecords({{200, 10, 9}, {100, 50, 7}})));
  {
    // Held by another reader: this one cannot load it.
    ExtentsMapFile holder(file.path());
    uint64_t holderTag = 0;
    // The holder takes the file at its first lookup, not when constructed, so this line must run
    // before the other reader tries.
    EXPECT_EQ(holder.LookupExtent(100, holderTag), 50u);
    EXPECT_EQ(reader.LookupExtent(120, tag), 0u) << "held";
    EXPECT_EQ(tag, kUntouched);
  }
  // The holder is gone with its scope, so the same reader now loads: 150 - 120 = 30, and below 210
  // - 205 = 5.
  EXPECT_EQ(reader.LookupExtent(120, tag), 30u) << "loadable";
  EXPECT_EQ(tag, 7u);
  EXPECT_EQ(reader.LookupExtent(205, tag), 5u);
  EXPECT_EQ(tag, 9u);
}

TEST(ExtentsMapFile, ALoadedFileCannotBeOpenedOrDeletedUntilTheReaderGoes) {
  ScratchFile file("held.map");
  ASSERT_TRUE(file.Write(EncodeRecords({{100, 50, 7}})));
  // Kept by pointer so that the test can end the reader midway and check the file afterwards.
  auto reader = std::make_unique<ExtentsMapFile>(file.path());
  // Not loaded yet: nothing is held.
  {
    // The probe needs its own scope: were it still open, the reader's load below would fail.
    ExclusiveFile probe;
    ASSERT_TRUE(probe.Open(file.path()));
  }
  uint64_t tag = 0;
  ASSERT_EQ(reader->LookupExtent(100, tag), 50u);

  ExclusiveFile other;
  EXPECT_FALSE(other.Open(file.path()));
  // Read straight after the failing call, before another call can replace the code.
  EXPECT_EQ(LastErrorCode(), gm_result::kSharingViolation);
  EXPECT_FALSE(RemoveFileAtPath(file.path()));
  EXPECT_EQ(LastErrorCode(), gm_result::kSharingViolation);
  // The reader goes on answering from its mapping.
  EXPECT_EQ(reader->LookupExtent(120, tag), 30u);
  EXPECT_EQ(tag, 7u);

  // Destroying the reader is what gives up the file; only then can the deletion succeed.
  reader.reset();
  EXPECT_TRUE(RemoveFileAtPath(file.path()));
  EXPECT_FALSE(file.Exists());
}

}  // namespace
}  // namespace grainmere
