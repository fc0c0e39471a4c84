// The map file's bytes, the record order, and what happens to records
// that would start at disk offset 0.
#include "scan/extents_map_writer.h"

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace scan {
namespace {

using test_support::ReadFileBytes;
using test_support::ScratchDir;
using test_support::WriteFileBytes;

// Checks the steps from a list of extents to a map file: encoding one record, preparing the list,
// and writing it out. Each test feeds its step directly, so the writer gets records that are
// already sorted and start above 0.
TEST(ExtentsMapWriter, RecordsAreThreeLittleEndianWords) {
  uint8_t bytes[kExtentRecordBytes];
  EncodeExtentRecord(DiskExtent{0x0102030405060708ULL, 0x1000, 0xA0B0C0D0E0F00011ULL},
                     bytes);
  const uint8_t expected[kExtentRecordBytes] = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // start
      0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // length
      0x11, 0x00, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0,  // tag
  };
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

// Moving a start from 0 to 1 keeps the end in place: {0, 4096} becomes {1, 4095}. A one-byte
// extent would be left with length 0, so it is dropped. Either change adds one note; sorting adds
// none.
TEST(ExtentsMapWriter, PreparedRecordsAreSortedAndNeverStartAtZero) {
  struct Case {
    const char* name;
    std::vector<DiskExtent> in;
    std::vector<DiskExtent> out;
    size_t notes;
  } cases[] = {
      {"sorted by start then tag",
       {{300, 10, 5}, {100, 50, 9}, {100, 50, 7}},
       {{100, 50, 7}, {100, 50, 9}, {300, 10, 5}},
       0},
      {"an extent at 0 is kept from offset 1",
       {{4096, 4096, 12}, {0, 4096, 11}},
       {{1, 4095, 11}, {4096, 4096, 12}},
       1},
      {"a one-byte extent at 0 is dropped",
       {{0, 1, 11}, {10, 5, 12}},
       {{10, 5, 12}},
       1},
  };
  for (Case& c : cases) {
    std::vector<std::string> notes;
    // Works on the list in place, which is why the loop takes its cases by non-const reference.
    PrepareMapRecords(&c.in, &notes);
    EXPECT_EQ(c.in, c.out) << c.name;
    EXPECT_EQ(notes.size(), c.notes) << c.name;
  }
}

TEST(ExtentsMapWriter, ReplacesTheFileWholeOrNotAtAll) {
  ScratchDir scratch;
  const std::string map = scratch / "disk.map";
  // The old file is longer than the 48 bytes of two records, so leftovers of it would show in the
  // size.
  WriteFileBytes(map, std::string(100, 'x'));
  std::string error;
  const std::vector<DiskExtent> records = {{1024, 2048, 2}, {8192, 4096, 12}};
  ASSERT_TRUE(WriteExtentsMapFile(map, records, &error)) << error;
  const std::string bytes = ReadFileBytes(map);
  ASSERT_EQ(bytes.size(), 2 * kExtentRecordBytes);
  uint8_t second[kExtentRecordBytes];
  EncodeExtentRecord(records[1], second);
  EXPECT_EQ(0, std::memcmp(bytes.data() + kExtentRecordBytes, second, sizeof second));
  EXPECT_FALSE(std::filesystem::exists(map + ".partial"));

  const std::string unwritable = scratch / "no-such-folder/disk.map";
  EXPECT_FALSE(WriteExtentsMapFile(unwritable, records, &error));
  // The message must name the path that was asked for, so a bare mention of the .partial file's
  // folder is not enough.
  EXPECT_NE(error.find(unwritable), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(unwritable + ".partial"));
}

}  // namespace
}  // namespace scan
}  // namespace grainmere
