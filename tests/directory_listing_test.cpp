// ListDirectory: the merged listing of split VMDKs, over an inner manager
// that hands out exactly the listing a case needs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "filter/grainmere.h"
#include "protocol/fixed_result_protocol_manager.h"
#include "platform/process_heap.h"
#include "tests/fake_inner_manager.h"

namespace grainmere {
namespace {

using testing_support::W;

// Answers ListDirectory with a process-heap copy of `listing` and `result`;
// Log is accepted, every other slot refused. Not thread-safe.
class ListingInner final : public FixedResultProtocolManager {
 public:
  ListingInner() : FixedResultProtocolManager(gm_result::kInvalidFunction) {}

  struct Entry {
    std::string name;
    uint64_t size;
  };
  std::vector<Entry> listing;
  uint32_t result = 0;
  // After a merge that replaces the array this pointer is stale: compare it, never read through
  // it.
  FileInfoRecord* handedOut = nullptr;  // the array of the last call

  uint32_t GM_CALL ListDirectory(uint32_t, FileInfoRecord** records, uint32_t* count) override {
    // An empty listing still allocates one record, so the size asked for is never zero and the
    // caller gets an array to release.
    handedOut = static_cast<FileInfoRecord*>(
        ProcessHeapAllocate(sizeof(FileInfoRecord) * (listing.empty() ? 1 : listing.size())));
    // The fill must come before the name and size, which it would otherwise overwrite. Record 0 is
    // filled with 0x40, record 2 with 0x42.
    for (size_t i = 0; i < listing.size(); ++i) {
      // Host bytes that tell the records apart.
      std::memset(handedOut[i].bytes, static_cast<int>(0x40 + i), sizeof(FileInfoRecord));
      const WideString name = W(listing[i].name);
      handedOut[i].SetName(name.data(), name.size());
      handedOut[i].SetSize(listing[i].size);
    }
    *records = handedOut;
    *count = static_cast<uint32_t>(listing.size());
    // The array and count are handed out whatever the result is, so a case can pair a non-zero
    // result with a full listing.
    return result;
  }
  uint32_t GM_CALL Log(uint32_t, const char*) override { return 0; }
};

using Entry = ListingInner::Entry;

// Puts a listing into one string, so that a single comparison covers names, sizes and order, and a
// failure prints both lists whole.
std::string Describe(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) out += e.name + "=" + std::to_string(e.size) + " ";
  return out;
}

// A merged file stands where its header stood and has the sum of both sizes: 65536 + 1048576 =
// 1114112. A header alone loses its suffix and keeps its size, an image alone is dropped, and a
// name that is nothing but a suffix stays as it is. Only one suffix is cut: "a.img.hdr" becomes
// "a.img" and is not then taken for an image.
TEST(ListDirectory, ShowsEachSplitVmdkAsOneFile) {
  const struct {
    const char* what;
    std::vector<Entry> in;
    std::vector<Entry> out;  // with the index of the input record each came from
    std::vector<size_t> from;
    // Whether the caller gets a new array. In these rows that is so exactly when the output has
    // fewer records than the input; otherwise the inner manager's array is edited in place.
    bool replaced;
  } cases[] = {
      {"header then image",
       {{"disk.vmdk.hdr", 65536}, {"disk.vmdk.img", 1048576}},
       {{"disk.vmdk", 1114112}}, {0}, true},
      {"image then header",
       {{"disk.vmdk.img", 1048576}, {"disk.vmdk.hdr", 65536}},
       {{"disk.vmdk", 1114112}}, {1}, true},
      {"suffixes in any case",
       {{"disk.vmdk.HDR", 65536}, {"disk.vmdk.Img", 1048576}},
       {{"disk.vmdk", 1114112}}, {0}, true},
      {"base names compared exactly",
       {{"Disk.vmdk.hdr", 65536}, {"disk.vmdk.img", 1048576}},
       {{"Disk.vmdk", 65536}}, {0}, true},
      {"a header without an image",
       {{"a.txt", 5}, {"disk.vmdk.hdr", 65536}},
       {{"a.txt", 5}, {"disk.vmdk", 65536}}, {0, 1}, false},
      {"an image without a header",
       {{"a.txt", 5}, {"disk.vmdk.img", 1048576}, {"b.txt", 6}},
       {{"a.txt", 5}, {"b.txt", 6}}, {0, 2}, true},
      {"any file with the suffixes",
       {{"cdrom.img", 700}, {"notes.hdr", 12}},
       {{"notes", 12}}, {1}, true},
      {"the suffixes alone",
       {{".img", 1}, {".hdr", 2}},
       {{".img", 1}, {".hdr", 2}}, {0, 1}, false},
      {"only images", {{"x.img", 1}, {"y.IMG", 2}}, {}, {}, true},
      {"an empty listing", {}, {}, {}, false},
      {"a header named like an image",
       {{"a.img.hdr", 10}, {"a.img.img", 20}, {"z", 1}},
       {{"a.img", 30}, {"z", 1}}, {0, 2}, true},
      {"two VMDKs among other files",
       {{"b.vmdk.img", 200}, {"a.vmdk.hdr", 10}, {"plain", 7}, {"a.vmdk.img", 100},
        {"b.vmdk.hdr", 20}},
       {{"a.vmdk", 110}, {"plain", 7}, {"b.vmdk", 220}}, {1, 2, 4}, true},
  };
  for (const auto& c : cases) {
    // A fresh inner manager and filter for each row, so no row depends on the one before.
    ListingInner inner;
    Grainmere filter(&inner);
    inner.listing = c.in;
    FileInfoRecord* records = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(filter.ListDirectory(7, &records, &count), 0u) << c.what;
    // Must stop the test on a mismatch, because the loop below uses the count to index c.from.
    ASSERT_EQ(count, c.out.size()) << c.what;
    EXPECT_EQ(records != inner.handedOut, c.replaced) << c.what;
    std::vector<Entry> got;
    for (uint32_t i = 0; i < count; ++i) {
      std::string name;
      // Narrowing each unit to a char loses nothing here, as the names in the table are plain
      // ASCII.
      for (WideChar u : records[i].NameString()) name.push_back(static_cast<char>(u));
      got.push_back({name, records[i].Size()});
      // Every byte but the name and size is the inner manager's, unchanged.
      const unsigned char host = static_cast<unsigned char>(0x40 + c.from[i]);
      // The two loops cover the bytes before the size field and those after the name field; what
      // lies between is not compared. In the last row, output record 0 came from input 1, so its
      // bytes must be 0x41.
      for (size_t b = 0; b < FileInfoRecord::kSizeOffset; ++b)
        ASSERT_EQ(records[i].bytes[b], host) << c.what << " record " << i << " byte " << b;
      for (size_t b = FileInfoRecord::kNameOffset + 2 * FileInfoRecord::kNameUnits;
           b < sizeof(FileInfoRecord); ++b)
        ASSERT_EQ(records[i].bytes[b], host) << c.what << " record " << i << " byte " << b;
    }
    EXPECT_EQ(Describe(got), Describe(c.out)) << c.what;
    ProcessHeapRelease(records);  // the old array, if replaced, the filter freed
  }
}

// "disk.vmdk" fills units 0 to 8 and the dot is unit 9. Only that unit becomes zero: "hdr" stays
// in units 10 to 12, with the old terminator at 13.
TEST(ListDirectory, AHeaderRecordIsCutWithAZeroOverItsDot) {
  ListingInner inner;
  Grainmere filter(&inner);
  inner.listing = {{"disk.vmdk.hdr", 1}};
  FileInfoRecord* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(filter.ListDirectory(0, &records, &count), 0u);
  ASSERT_EQ(count, 1u);
  const WideString tail = {0, 'h', 'd', 'r', 0};
  for (size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(records[0].NameUnit(9 + i), tail[i]) << i;
  ProcessHeapRelease(records);
}

// A non-zero inner result does not stop the merge: the two records still become one of size 1 + 2
// = 3, and the caller still has the array to release.
TEST(ListDirectory, TheInnerResultIsReturnedAfterTheListingIsMerged) {
  ListingInner inner;
  Grainmere filter(&inner);
  inner.listing = {{"disk.vmdk.hdr", 1}, {"disk.vmdk.img", 2}};
  inner.result = 234;  // more data
  FileInfoRecord* records = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(filter.ListDirectory(0, &records, &count), 234u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(records[0].NameString(), W("disk.vmdk"));
  EXPECT_EQ(records[0].Size(), 3u);
  ProcessHeapRelease(records);
}

}  // namespace
}  // namespace grainmere
