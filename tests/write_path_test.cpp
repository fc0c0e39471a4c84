// The write path of a virtualised VMDK: the split at the header boundary,
// staging one stretch late, refusals, and the pieces and segment boundaries
// of each flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "filter/grainmere.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_split_vmdk.h"

namespace grainmere {
namespace {

using testing_support::AttachContext;
using testing_support::ContextOf;
using testing_support::FakeInnerManager;
using testing_support::PatternBytes;
using testing_support::RecordedCall;
using testing_support::ScratchExtentsMap;
using testing_support::SparseHeader;
using testing_support::SparseHeaderFields;
using testing_support::W;

constexpr uint64_t kB = 65536;  // header region of overHead 128
constexpr uint32_t kUntouched = 0xC0FFEE;
const char kRefusalText[] =
    "Grainmere: The offset in this write request is less than offset already written. Stream "
    "Handler does not support such writes. Disable stream handler and retry job.";

// One write or read as the fake saw it: handle, 64-bit offset, length.
struct Transfer {
  uint64_t handle;
  uint64_t offset;
  uint64_t length;
  bool operator==(const Transfer& o) const {
    return handle == o.handle && offset == o.offset && length == o.length;
  }
};

std::ostream& operator<<(std::ostream& out, const Transfer& t) {
  return out << "{h " << t.handle << " @" << t.offset << " +" << t.length << "}";
}

std::vector<Transfer> TransfersOf(const std::vector<RecordedCall>& calls) {
  std::vector<Transfer> out;
  for (const RecordedCall& c : calls)
    out.push_back(Transfer{c.Handle(), c.Offset(), c.Length()});
  return out;
}

// A filter over the fake with one write-mode context for disk.vmdk; the
// context, if still open, is ended with the rig.
struct Rig {
  ~Rig() {
    if (handle != 0 && ContextOf(&filter, handle) != nullptr) filter.Close(handle, 0);
  }

  void Attach(const WideString& extentsMapPath) {
    handle = AttachContext(&filter, &inner, W("disk.vmdk"), 2, extentsMapPath, &context);
    ASSERT_NE(handle, 0u);
    inner.ClearCalls();
  }

  uint32_t WriteAt(uint64_t offset, const std::vector<uint8_t>& data, uint32_t* count) {
    return filter.Write(handle, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                        static_cast<uint32_t>(data.size()), data.data(), count);
  }
  // A write that must be taken whole with result 0.
  void WriteOk(uint64_t offset, const std::vector<uint8_t>& data) {
    uint32_t count = kUntouched;
    ASSERT_EQ(WriteAt(offset, data, &count), 0u) << "write at " << offset;
    ASSERT_EQ(count, data.size()) << "write at " << offset;
  }

  std::vector<Transfer> WritesOn(uint64_t h) const {
    std::vector<Transfer> out;
    for (const Transfer& t : TransfersOf(inner.CallsTo(testing_support::kSlotWrite)))
      if (t.handle == h) out.push_back(t);
    return out;
  }
  std::vector<RecordedCall> ImageCreates() const {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : inner.CallsTo(testing_support::kSlotCreate))
      if (c.name == W("disk.vmdk.img")) out.push_back(c);
    return out;
  }
  std::vector<uint8_t> Image() const { return inner.FileBytes(W("disk.vmdk.img")); }

  FakeInnerManager inner;
  Grainmere filter{&inner};
  uint32_t handle = 0;
  VmdkHandleContext* context = nullptr;
};

// A header region of `size` bytes: the header, then the grain directory at
// sector 1 pointing at grain table 0 at sector 2, whose entry i holds
// `entries[i]`.
std::vector<uint8_t> HeaderRegion(uint64_t overHead, const std::vector<uint32_t>& entries,
                                  size_t size) {
  SparseHeaderFields fields;
  fields.capacity = 65536;  // one grain table of 512 grains of 64 KiB
  fields.gdOffset = 1;
  fields.overHead = overHead;
  std::vector<uint8_t> region = SparseHeader(fields);
  region.resize(size, 0);
  testing_support::PutUint32LE(&region, 512, 2);
  for (size_t i = 0; i < entries.size(); ++i)
    testing_support::PutUint32LE(&region, 1024 + 4 * i, entries[i]);
  return region;
}

// Grain i of the disk, for i >= 1, in the grain at VMDK offset 65536 i, so
// that image offset 0 holds logical offset 65536 (grain 0 is not stored):
// the layout of a VMDK written from front to back.
std::vector<uint32_t> ConsecutiveGrains() {
  std::vector<uint32_t> entries(512);
  for (uint32_t i = 0; i < 512; ++i) entries[i] = 128 * i;
  return entries;
}

TEST(WriteBuffer, AppendOverwritesInsideTheStretchAndStartsAfreshAtOrPastItsEnd) {
  struct Case {
    const char* what;
    bool area;
    uint64_t offset;
    std::string bytes;
    bool taken;
    uint64_t startOffset;  // the stretch afterwards
    std::string staged;
  } cases[] = {
      {"inside, overwriting", true, 102, "xy", true, 100, "ABxyEFGH"},
      {"inside, extending the stretch", true, 106, "wxyz", true, 100, "ABCDEFwxyz"},
      {"inside, up to the end of the area", true, 107, "123456789", true, 100, "ABCDEFG123456789"},
      {"inside, past the end of the area", true, 107, "123456789X", false, 100, "ABCDEFGH"},
      {"at the end: afresh", true, 108, "pq", true, 108, "pq"},
      {"past the end: afresh, the whole area", true, 500, "0123456789abcdef", true, 500,
       "0123456789abcdef"},
      {"past the end, longer than the area", true, 500, "0123456789abcdefg", false, 100, "ABCDEFGH"},
      {"before the stretch", true, 99, "z", false, 100, "ABCDEFGH"},
      {"no area", false, 102, "xy", false, 100, "ABCDEFGH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char area[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    WriteBuffer buffer;
    buffer.data = c.area ? area : nullptr;
    buffer.bufferSize = c.area ? 16 : 0;
    buffer.startOffset = 100;
    buffer.byteCount = 8;
    EXPECT_EQ(buffer.Append(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.offset),
              c.taken);
    EXPECT_EQ(buffer.startOffset, c.startOffset);
    ASSERT_EQ(buffer.byteCount, c.staged.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area), buffer.byteCount), c.staged);
  }
}

TEST(WritePath, WritesBelowTheBoundaryGoToTheHeaderSideFileUpToItAndNoFurther) {
  struct Case {
    const char* what;
    bool headerFirst;  // a 512-byte header write at 0 before the write
    uint64_t offset;
    uint32_t length;
    uint32_t toHeader;  // bytes written on the caller's handle
    uint32_t staged;    // bytes staged from image offset offset + toHeader - B
    uint32_t padFrom;   // zeros written from here up to B (0: none)
  } cases[] = {
      {"the header region at 0 in one write", false, 0, 65536, 65536, 0, 0},
      {"a 1 MiB write at 0", false, 0, 1048576, 65536, 1048576 - 65536, 0},
      {"across the boundary", true, 65024, 1024, 512, 512, 0},
      {"up to the boundary", true, 65024, 512, 512, 0, 0},
      // The tail of the header region was skipped (a sparse copy): the data
      // region's first write brings the header side file up to B.
      {"at the boundary", true, 65536, 512, 0, 512, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.Attach(WideString());
    std::vector<uint8_t> header = SparseHeader(SparseHeaderFields{2048, 128, 512, 1, 128});
    if (c.headerFirst) rig.WriteOk(0, header);
    std::vector<uint8_t> data = PatternBytes(c.length, 1);
    if (c.offset == 0) std::copy(header.begin(), header.end(), data.begin());
    rig.inner.ClearCalls();

    rig.WriteOk(c.offset, data);
    EXPECT_EQ(rig.context->HeaderBoundary(), kB);
    std::vector<Transfer> writes = TransfersOf(rig.inner.CallsTo(testing_support::kSlotWrite));
    std::vector<Transfer> expectedWrites;
    if (c.toHeader != 0) expectedWrites.push_back({rig.handle, c.offset, c.toHeader});
    if (c.padFrom != 0) expectedWrites.push_back({rig.handle, c.padFrom, kB - c.padFrom});
    EXPECT_EQ(writes, expectedWrites);
    std::vector<uint8_t> headerSide = rig.inner.FileBytes(W("disk.vmdk.hdr"));
    ASSERT_EQ(headerSide.size(), c.toHeader != 0 ? c.offset + c.toHeader : c.padFrom != 0 ? kB : 512);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.toHeader, headerSide.begin() + c.offset));
    if (c.padFrom != 0) {
      EXPECT_TRUE(std::all_of(headerSide.begin() + c.padFrom, headerSide.end(),
                              [](uint8_t b) { return b == 0; }));
    }
    // The rest waits in the active buffer; only the image side file's open
    // reached the inner manager for it.
    const WriteBuffer& active = *rig.context->activeBuffer;
    EXPECT_EQ(active.byteCount, c.staged);
    std::vector<RecordedCall> creates = rig.inner.CallsTo(testing_support::kSlotCreate);
    if (c.staged != 0) {
      EXPECT_EQ(active.startOffset, c.offset + c.toHeader - kB);
      EXPECT_TRUE(std::equal(data.begin() + c.toHeader, data.end(), active.data));
      ASSERT_EQ(creates.size(), 1u);
      EXPECT_EQ(creates[0].name, W("disk.vmdk.img"));
      EXPECT_EQ(creates[0].OpenMode(), 2u);  // open mode 2
    } else {
      EXPECT_TRUE(creates.empty());
    }
  }
}

TEST(WritePath, AFailedHeaderPartIsReturnedAndNothingIsStaged) {
  Rig rig;
  rig.Attach(WideString());
  rig.WriteOk(0, SparseHeader(SparseHeaderFields{2048, 128, 512, 1, 128}));
  rig.inner.FailCall(testing_support::kSlotWrite, 29);
  uint32_t count = kUntouched;
  EXPECT_EQ(rig.WriteAt(65024, PatternBytes(1024, 2), &count), 29u);
  EXPECT_EQ(count, 0u);  // what the inner manager reported written
  EXPECT_TRUE(rig.ImageCreates().empty());
  EXPECT_EQ(rig.context->activeBuffer->byteCount, 0u);
  EXPECT_EQ(rig.context->pendingBuffer->byteCount, 0u);
}

// The header region written, then data writes of 64 KiB from B on.
class StagedWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    extents_.reset(new ScratchExtentsMap({{1, 1ull << 40, 7}}));
    rig_.Attach(extents_->path());
    rig_.WriteOk(0, HeaderRegion(128, ConsecutiveGrains(), kB));
    for (int i = 0; i < 3; ++i) data_.push_back(PatternBytes(65536, 10 + i));
  }
  void WriteThree() {
    for (int i = 0; i < 3; ++i) rig_.WriteOk(kB + 65536 * i, data_[i]);
  }

  std::unique_ptr<ScratchExtentsMap> extents_;
  Rig rig_;
  std::vector<std::vector<uint8_t>> data_;
};

TEST_F(StagedWritesTest, DataReachesTheImageSideFileOneStretchLate) {
  rig_.inner.ClearCalls();
  rig_.WriteOk(kB, data_[0]);
  std::vector<RecordedCall> creates = rig_.ImageCreates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].OpenMode(), 2u);
  EXPECT_TRUE(rig_.inner.CallsTo(testing_support::kSlotWrite).empty());
  const uint32_t image = rig_.context->imageHandle;
  ASSERT_NE(image, 0u);

  rig_.inner.ClearCalls();
  rig_.WriteOk(kB + 65536, data_[1]);
  EXPECT_TRUE(rig_.inner.Calls().empty());

  rig_.inner.ClearCalls();
  rig_.WriteOk(kB + 131072, data_[2]);
  // The grain window: the directory entry, then the window, both on the
  // caller's handle.
  std::vector<Transfer> reads = TransfersOf(rig_.inner.CallsTo(testing_support::kSlotRead));
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], (Transfer{rig_.handle, 512, 4}));
  EXPECT_EQ(reads[1], (Transfer{rig_.handle, 1024, 131072}));
  EXPECT_EQ(rig_.WritesOn(image), (std::vector<Transfer>{{image, 0, 65536}}));
  EXPECT_EQ(rig_.Image(), data_[0]);
  EXPECT_TRUE(rig_.ImageCreates().empty());
  EXPECT_EQ(rig_.context->pendingBuffer->startOffset, 65536u);
  EXPECT_EQ(rig_.context->activeBuffer->startOffset, 131072u);
  EXPECT_EQ(rig_.context->activeBuffer->byteCount, 65536u);
}

// A header captured when its grain-table cache could not be made (memory
// ran out) is still mapped: the first flush makes the cache and loads the
// window, so the stretch is cut at extent changes like any other.
TEST_F(StagedWritesTest, AHeaderWhoseCacheCouldNotBeMadeIsMappedAtTheFirstFlush) {
  delete rig_.context->grainCache;
  rig_.context->grainCache = nullptr;
  WriteThree();
  ASSERT_NE(rig_.context->grainCache, nullptr);
  EXPECT_TRUE(rig_.context->grainCache->loaded);
  std::vector<Transfer> reads = TransfersOf(rig_.inner.CallsTo(testing_support::kSlotRead));
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1], (Transfer{rig_.handle, 1024, 131072}));
  EXPECT_EQ(rig_.context->extentTag, 7u);  // the first stretch's extent
  EXPECT_EQ(rig_.Image(), data_[0]);
}

TEST_F(StagedWritesTest, ARewriteOfTheTwoNewestStretchesIsTakenInMemory) {
  WriteThree();
  std::vector<uint8_t> rewrite = PatternBytes(65536, 99);
  rig_.inner.ClearCalls();
  rig_.WriteOk(kB + 100000, rewrite);
  EXPECT_TRUE(rig_.inner.Calls().empty());
  // 31072 bytes landed in the tail of the pending stretch, 34464 at the
  // start of the active one; neither grew.
  EXPECT_TRUE(std::equal(rewrite.begin(), rewrite.begin() + 31072,
                         rig_.context->pendingBuffer->data + (100000 - 65536)));
  EXPECT_TRUE(std::equal(rewrite.begin() + 31072, rewrite.end(), rig_.context->activeBuffer->data));
  EXPECT_EQ(rig_.context->pendingBuffer->byteCount, 65536u);
  EXPECT_EQ(rig_.context->activeBuffer->byteCount, 65536u);

  ASSERT_EQ(rig_.filter.Close(rig_.handle, 0), 0u);
  std::vector<uint8_t> expected = data_[0];
  expected.insert(expected.end(), data_[1].begin(), data_[1].end());
  expected.insert(expected.end(), data_[2].begin(), data_[2].end());
  std::copy(rewrite.begin(), rewrite.end(), expected.begin() + 100000);
  EXPECT_EQ(rig_.Image(), expected);
}

TEST_F(StagedWritesTest, RefusedWritesReturn13AndStageNothing) {
  struct Case {
    const char* what;
    uint64_t imageOffset;
    uint32_t length;
    bool logged;
  } cases[] = {
      {"before the pending stretch", 32768, 65536, true},
      {"longer than a buffer", 131072, 1048577, false},
      {"running past the end of the active area", 131072 + 65436, 1000000, false},
  };
  WriteThree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WriteBuffer pending = *rig_.context->pendingBuffer;
    const WriteBuffer active = *rig_.context->activeBuffer;
    std::vector<uint8_t> stagedBefore(active.data, active.data + active.byteCount);
    rig_.inner.ClearCalls();
    uint32_t count = kUntouched;
    EXPECT_EQ(rig_.WriteAt(kB + c.imageOffset, PatternBytes(c.length, 5), &count), 13u);
    EXPECT_EQ(count, kUntouched);
    EXPECT_TRUE(rig_.inner.CallsTo(testing_support::kSlotWrite).empty());
    EXPECT_EQ(rig_.context->pendingBuffer->startOffset, pending.startOffset);
    EXPECT_EQ(rig_.context->pendingBuffer->byteCount, pending.byteCount);
    EXPECT_EQ(rig_.context->activeBuffer->startOffset, active.startOffset);
    EXPECT_EQ(rig_.context->activeBuffer->byteCount, active.byteCount);
    EXPECT_TRUE(
        std::equal(stagedBefore.begin(), stagedBefore.end(), rig_.context->activeBuffer->data));
    std::vector<testing_support::LogEntry> logs = rig_.inner.Logs();
    if (c.logged) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].level, 1u);
      EXPECT_EQ(logs[0].text, kRefusalText);
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }
}

// Data written from image offset 16960 on, whose first byte is logical disk
// offset 1,000,000 (grain 15 held by the grain at VMDK offset 65536, 16960
// bytes in); the grain at VMDK offset 131072 holds `secondGrainEntry`, the
// one at 196608 the grain after it.
void WriteTwoStretches(Rig* rig, const ScratchExtentsMap& extents, uint32_t secondGrainEntry) {
  rig->Attach(extents.path());
  std::vector<uint32_t> entries(512, 0);
  entries[15] = 128;
  entries[secondGrainEntry] = 256;
  entries[secondGrainEntry + 1] = 384;
  rig->WriteOk(0, HeaderRegion(128, entries, kB));
  ASSERT_EQ(rig->context->minSegmentSize, 16384u);
  rig->WriteOk(kB + 16960, PatternBytes(65536, 1));
  rig->WriteOk(kB + 16960 + 65536, PatternBytes(65536, 2));
  rig->inner.ClearCalls();
}

TEST(Segments, PiecesEndWhereExtentsChangeAndShortSegmentsNeverFollowEachOther) {
  const uint64_t kAll = ~0ull;
  struct Case {
    const char* what;
    std::vector<testing_support::ExtentSpec> extents;
    uint32_t secondGrainEntry;
    std::vector<uint64_t> pieces;       // lengths, from image offset 16960 on
    std::vector<uint64_t> segmentEnds;  // image offsets of the boundaries
    uint64_t lastSegmentBytes, bytesSinceBoundary, extentTag;
    // after the next flush, of the stretch at image offset 82496:
    std::vector<uint64_t> nextSegmentEnds;
    uint64_t nextBytesSinceBoundary, nextExtentTag;
  } cases[] = {
      {"20000 / 10000 / 35536",
       {{1000000, 20000, 1}, {1020000, 10000, 2}, {1030000, 970000, 3}},
       16,
       {20000, 10000, 35536},
       {36960, 46960},
       10000, 35536, 3,
       // logical 1065536: still in the third extent
       {36960, 46960}, 35536 + 65536, 3},
      // The grain at VMDK offset 131072 holds logical grain 40, past every
      // extent: the piece in the second extent ends at that grain's start
      // (image offset 65536), and the segment ends there, where the data
      // leaves the extent, not 16960 bytes later.
      {"10000 / 38576 / 16960",
       {{1000000, 10000, 1}, {1010000, 190000, 2}},
       40,
       {10000, 38576, 16960},
       {65536},
       48576, 16960, kAll,
       // still past every extent, grains consecutive: one piece, no boundary
       {65536}, 16960 + 65536, kAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchExtentsMap extents(c.extents);
    Rig rig;
    WriteTwoStretches(&rig, extents, c.secondGrainEntry);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const uint32_t image = rig.context->imageHandle;

    rig.WriteOk(kB + 16960 + 131072, PatternBytes(65536, 3));
    std::vector<Transfer> expected;
    uint64_t at = 16960;
    for (uint64_t piece : c.pieces) {
      expected.push_back(Transfer{image, at, piece});
      at += piece;
    }
    EXPECT_EQ(rig.WritesOn(image), expected);
    EXPECT_EQ(rig.inner.SegmentEnds(W("disk.vmdk.img")), c.segmentEnds);
    for (const RecordedCall& control : rig.inner.CallsTo(testing_support::kSlotControl))
      EXPECT_EQ(control.args, (std::vector<uint64_t>{image, 15, 0}));
    EXPECT_EQ(rig.context->lastSegmentBytes, c.lastSegmentBytes);
    EXPECT_EQ(rig.context->bytesSinceBoundary, c.bytesSinceBoundary);
    EXPECT_EQ(rig.context->extentTag, c.extentTag);

    rig.inner.ClearCalls();
    rig.WriteOk(kB + 16960 + 196608, PatternBytes(65536, 4));
    EXPECT_EQ(rig.WritesOn(image), (std::vector<Transfer>{{image, 82496, 65536}}));
    EXPECT_EQ(rig.inner.SegmentEnds(W("disk.vmdk.img")), c.nextSegmentEnds);
    EXPECT_EQ(rig.context->bytesSinceBoundary, c.nextBytesSinceBoundary);
    EXPECT_EQ(rig.context->extentTag, c.nextExtentTag);
    EXPECT_EQ(rig.filter.Close(rig.handle, 0), 0u);
  }
}

TEST(Segments, AFailedPieceStillEndsTheSegmentAndStopsTheFlush) {
  ScratchExtentsMap extents({{1000000, 20000, 1}, {1020000, 10000, 2}, {1030000, 970000, 3}});
  Rig rig;
  WriteTwoStretches(&rig, extents, 16);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const uint32_t image = rig.context->imageHandle;
  rig.inner.FailCall(testing_support::kSlotWrite, 29);
  uint32_t count = kUntouched;
  EXPECT_EQ(rig.WriteAt(kB + 16960 + 131072, PatternBytes(65536, 3), &count), 29u);
  EXPECT_EQ(count, 65536u);  // the write itself is staged
  EXPECT_EQ(rig.WritesOn(image), (std::vector<Transfer>{{image, 16960, 20000}}));
  EXPECT_EQ(rig.inner.CallsTo(testing_support::kSlotControl).size(), 1u);
  EXPECT_EQ(rig.context->lastSegmentBytes, 20000u);
  EXPECT_EQ(rig.context->bytesSinceBoundary, 0u);
  EXPECT_EQ(rig.context->pendingBuffer->startOffset, 16960u + 65536u);
  EXPECT_EQ(rig.context->activeBuffer->startOffset, 16960u + 131072u);
}

TEST(Segments, WithoutExtentInformationEachStretchIsStoredWholeWithoutBoundaries) {
  struct Case {
    const char* what;
    bool header;      // a header region written first (else B stays 0)
    bool extentsMap;  // an ExtentsMapFile at all
    bool loadable;    // its file exists
  } cases[] = {
      {"the extents map cannot be loaded", true, true, false},
      {"no header captured", false, true, true},
      {"no extents map (read-mode context)", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchExtentsMap extents({{1, 10000, 1}, {10001, 1ull << 40, 2}});
    Rig rig;
    WideString path;
    if (c.extentsMap) path = c.loadable ? extents.path() : testing_support::MissingFilePath();
    rig.Attach(path);
    if (c.header) rig.WriteOk(0, HeaderRegion(128, ConsecutiveGrains(), kB));
    // No write at offset 0 without a header: data from VMDK offset 65536 on.
    const uint64_t imageStart = c.header ? 0 : 65536;
    std::vector<uint8_t> all(imageStart, 0);
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> data = PatternBytes(65536, 20 + i);
      all.insert(all.end(), data.begin(), data.end());
      rig.WriteOk(65536 * (i + 1), data);
    }
    EXPECT_EQ(rig.context->grainCache != nullptr, c.header);
    const uint32_t image = rig.context->imageHandle;
    EXPECT_EQ(rig.WritesOn(image), (std::vector<Transfer>{{image, imageStart, 65536},
                                                          {image, imageStart + 65536, 65536}}));
    EXPECT_TRUE(rig.inner.CallsTo(testing_support::kSlotControl).empty());
    ASSERT_EQ(rig.filter.Close(rig.handle, 0), 0u);
    EXPECT_EQ(rig.Image(), all);
  }
}

TEST(WritePath, AHeaderRegionOf4GiBOrMorePlacesDataAtItsOwnImageOffsets) {
  Rig rig;
  rig.Attach(WideString());
  const uint64_t overHead = (4ull << 30) / 512 + 128;  // B = 4 GiB + 64 KiB
  const uint64_t b = overHead * 512;
  rig.WriteOk(0, SparseHeader(SparseHeaderFields{65536, 128, 512, 1, overHead}));
  // The header side file is brought up to B with zeros: measured, not kept.
  rig.inner.KeepSizeOnly(W("disk.vmdk.hdr"));
  std::vector<uint8_t> all;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> data = PatternBytes(65536, 30 + i);
    all.insert(all.end(), data.begin(), data.end());
    rig.WriteOk(b + 65536 * i, data);
  }
  const uint32_t image = rig.context->imageHandle;
  EXPECT_EQ(rig.WritesOn(image), (std::vector<Transfer>{{image, 0, 65536}}));
  ASSERT_EQ(rig.filter.Close(rig.handle, 0), 0u);
  EXPECT_EQ(rig.Image(), all);
  EXPECT_EQ(rig.inner.FileSize(W("disk.vmdk.hdr")), b);
}

// A handle opened for reading joins a stored backup's side files; a write on
// it never reaches the image side file and never changes what later reads
// see.
TEST(ReadModeWrites, NeverChangeTheStoredImageOrTheBoundary) {
  struct Case {
    const char* what;
    uint64_t offset;
    bool headerWrite;    // the data is a header with another overHead
    uint32_t result;     // what the write returns
    bool reachesInner;   // the write is passed to the caller's handle
  } cases[] = {
      {"at B: refused before any inner call", kB, false, 5, false},
      {"inside the image: refused", kB + 70000, false, 5, false},
      {"of no bytes in the image: refused", kB + 100, false, 5, false},
      // The caller's handle is the header side file opened for reading: the
      // inner manager refuses, and the header copy stays as it was.
      {"at 0 with another header: refused by the inner manager", 0, true, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInnerManager inner;
    Grainmere filter(&inner);
    const std::vector<uint8_t> header = HeaderRegion(128, ConsecutiveGrains(), kB);
    const std::vector<uint8_t> image = PatternBytes(131072, 3);
    inner.PutFile(W("disk.vmdk.hdr"), header);
    inner.PutFile(W("disk.vmdk.img"), image);
    uint32_t handle = 0;
    FileInfoRecord record;
    ASSERT_EQ(filter.Create(W("disk.vmdk").c_str(), 0x80000000u, 0, 0, 0, 1, 0, 0, nullptr,
                            &handle, nullptr, &record),
              0u);
    inner.ClearCalls();

    SparseHeaderFields otherHeader;
    otherHeader.capacity = 65536;
    otherHeader.gdOffset = 1;
    otherHeader.overHead = 256;
    std::vector<uint8_t> data = c.headerWrite ? SparseHeader(otherHeader) : PatternBytes(4096, 9);
    const uint32_t length = std::string(c.what).find("no bytes") != std::string::npos
                                ? 0
                                : static_cast<uint32_t>(data.size());
    uint32_t count = kUntouched;
    EXPECT_EQ(filter.Write(handle, static_cast<uint32_t>(c.offset),
                           static_cast<uint32_t>(c.offset >> 32), length, data.data(), &count),
              c.result);
    EXPECT_EQ(inner.CallsTo(testing_support::kSlotWrite).size(), c.reachesInner ? 1u : 0u);
    if (!c.reachesInner) {
      EXPECT_TRUE(inner.Calls().empty());
      EXPECT_EQ(count, kUntouched);
    }
    EXPECT_EQ(testing_support::ContextOf(&filter, handle)->HeaderBoundary(), kB);

    // The stored backup reads as before, across the boundary.
    std::vector<uint8_t> back(8192);
    count = 0;
    ASSERT_EQ(filter.Read(handle, static_cast<uint32_t>(kB - 4096), 0, 8192, back.data(), &count),
              0u);
    ASSERT_EQ(count, 8192u);
    EXPECT_TRUE(std::equal(header.end() - 4096, header.end(), back.begin()));
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 4096, back.begin() + 4096));
    EXPECT_EQ(filter.Close(handle, 0), 0u);
    EXPECT_EQ(inner.FileBytes(W("disk.vmdk.img")), image);
    EXPECT_EQ(inner.FileBytes(W("disk.vmdk.hdr")), header);
  }
}

TEST_F(StagedWritesTest, AWriteOfNoBytesPastTheStagedDataChangesNothing) {
  rig_.WriteOk(kB, data_[0]);
  rig_.WriteOk(kB + 65536, data_[1]);
  rig_.inner.ClearCalls();
  uint32_t count = kUntouched;
  EXPECT_EQ(rig_.filter.Write(rig_.handle, static_cast<uint32_t>(kB + 10 * 1048576), 0, 0,
                              nullptr, &count),
            0u);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(rig_.inner.Calls().empty());
  EXPECT_EQ(rig_.context->pendingBuffer->startOffset, 0u);
  EXPECT_EQ(rig_.context->activeBuffer->startOffset, 65536u);
  // The stream goes on where it was.
  rig_.WriteOk(kB + 131072, data_[2]);
  ASSERT_EQ(rig_.filter.Close(rig_.handle, 0), 0u);
  std::vector<uint8_t> expected = data_[0];
  expected.insert(expected.end(), data_[1].begin(), data_[1].end());
  expected.insert(expected.end(), data_[2].begin(), data_[2].end());
  EXPECT_EQ(rig_.Image(), expected);
}

// Faults while a stretch is flushed. A refused segment end or a failed read
// of the grain tables costs deduplication only: the stretch is written
// whole, the write reports success and a level-2 line says why the disk may
// not deduplicate well. A failed image write loses bytes: every later data
// write, Flush and Close report it.
TEST(FlushFaults, OnlyLostBytesFailTheBackup) {
  const char kSegmentText[] =
      "Grainmere::FlushPendingBuffer: Ending a dedup segment failed, res=31. Backup will "
      "continue to proceed but the disk disk.vmdk may not deduplicate well\n";
  const char kWindowText[] =
      "Grainmere::FlushPendingBuffer: Reading the grain tables failed, res=31. Backup will "
      "continue to proceed but the disk disk.vmdk may not deduplicate well\n";
  struct Case {
    const char* what;
    int slot;
    const char* logged;  // null: the loss is reported instead
  } cases[] = {
      {"a segment end refused", testing_support::kSlotControl, kSegmentText},
      {"the grain-table load fails", testing_support::kSlotRead, kWindowText},
      {"the image write fails", testing_support::kSlotWrite, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Image offset 0 holds logical 65536: an extent change 20000 bytes in.
    ScratchExtentsMap extents({{65536, 20000, 1}, {85536, 1ull << 40, 2}});
    rig.Attach(extents.path());
    rig.WriteOk(0, HeaderRegion(128, ConsecutiveGrains(), kB));
    std::vector<uint8_t> all;
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> data = PatternBytes(65536, 40 + i);
      all.insert(all.end(), data.begin(), data.end());
      rig.WriteOk(kB + 65536 * i, data);
    }
    rig.inner.ClearCalls();
    rig.inner.FailCall(c.slot, 31);
    std::vector<uint8_t> third = PatternBytes(65536, 42);
    uint32_t count = kUntouched;
    const uint32_t flushed = rig.WriteAt(kB + 131072, third, &count);
    EXPECT_EQ(count, 65536u);  // staged either way
    all.insert(all.end(), third.begin(), third.end());
    std::vector<uint8_t> fourth = PatternBytes(65536, 43);
    all.insert(all.end(), fourth.begin(), fourth.end());

    if (c.logged != nullptr) {
      EXPECT_EQ(flushed, 0u);
      std::vector<testing_support::LogEntry> logs = rig.inner.Logs();
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].level, 2u);
      EXPECT_EQ(logs[0].text, c.logged);
      // The whole first stretch reached the image side file.
      std::vector<uint8_t> image = rig.Image();
      ASSERT_EQ(image.size(), 65536u);
      EXPECT_TRUE(std::equal(image.begin(), image.end(), all.begin()));
      rig.WriteOk(kB + 196608, fourth);
      // No segment end is asked for after the failure.
      EXPECT_LE(rig.inner.CallsTo(testing_support::kSlotControl).size(), 1u);
      EXPECT_EQ(rig.filter.Flush(rig.handle, 0), 0u);
      ASSERT_EQ(rig.filter.Close(rig.handle, 0), 0u);
      EXPECT_EQ(rig.Image(), all);
    } else {
      EXPECT_EQ(flushed, 31u);
      // Later writes, a retry among them, are refused with the same result
      // and stage nothing; Flush and Close report it too.
      for (uint64_t at : {kB + 131072, kB + 196608}) {
        count = kUntouched;
        EXPECT_EQ(rig.WriteAt(at, fourth, &count), 31u);
        EXPECT_EQ(count, kUntouched);
      }
      EXPECT_EQ(rig.context->activeBuffer->startOffset, 131072u);
      EXPECT_EQ(rig.filter.Flush(rig.handle, 0), 31u);
      EXPECT_EQ(rig.filter.Close(rig.handle, 0), 31u);
    }
  }
}


// VMDKs whose grains skip logical grains: file grain k (image offset 65536 k)
// holds logical grain grains[k]. Written in four stretches of 256 KiB, so
// that the first two are flushed. Where the next grain in the file is not
// the next logical grain, the piece ends at the grain end, and the segment
// ends there only when the next grain's extent has another tag.
TEST(Segments, PiecesAlsoEndWhereTheVmdkSkipsGrains) {
  const uint64_t g = 65536;
  struct Piece {
    uint64_t offset, length;
  };
  struct Case {
    const char* what;
    std::vector<uint32_t> grains;  // 16 file grains
    std::vector<testing_support::ExtentSpec> extents;
    std::vector<Piece> pieces;  // image writes of the two flushes
    std::vector<uint64_t> segmentEnds;
  } cases[] = {
      {"a jump inside one extent: a piece ends, no boundary",
       {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       {{g, 40 * g, 1}},
       {{0, 4 * g}, {4 * g, 2 * g}, {6 * g, 2 * g}},
       {}},
      {"a jump at an extent end: the extent end, as for consecutive grains",
       {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       {{g, 6 * g, 1}, {11 * g, 29 * g, 2}},
       {{0, 4 * g}, {4 * g, 2 * g}, {6 * g, 2 * g}},
       {6 * g}},
      {"a jump into a gap: a boundary at the jump and at the gap's end",
       {1, 2, 3, 4, 5, 6, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29},
       {{g, 9 * g, 1}, {22 * g, 38 * g, 2}},
       {{0, 4 * g}, {4 * g, 2 * g}, {6 * g, 2 * g}},
       {6 * g, 8 * g}},
      {"two jumps in one stretch: a boundary only where the tag changes",
       {1, 2, 3, 4, 5, 7, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
       {{g, 9 * g, 1}, {10 * g, 50 * g, 2}},
       {{0, 4 * g}, {4 * g, g}, {5 * g, g}, {6 * g, 2 * g}},
       {6 * g}},
      {"a jump at a stretch's first byte: the boundary before the stretch",
       {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
       {{g, 7 * g, 1}, {8 * g, 52 * g, 2}},
       {{0, 4 * g}, {4 * g, 4 * g}},
       {4 * g}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchExtentsMap extents(c.extents);
    Rig rig;
    rig.Attach(extents.path());
    std::vector<uint32_t> entries(512, 0);
    for (size_t k = 0; k < c.grains.size(); ++k)
      entries[c.grains[k]] = static_cast<uint32_t>(128 * (k + 1));
    rig.WriteOk(0, HeaderRegion(128, entries, kB));
    std::vector<uint8_t> all;
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> data = PatternBytes(4 * g, 50 + i);
      all.insert(all.end(), data.begin(), data.end());
      rig.WriteOk(kB + 4 * g * i, data);
    }
    const uint32_t image = rig.context->imageHandle;
    std::vector<Transfer> expected;
    for (const Piece& piece : c.pieces) expected.push_back(Transfer{image, piece.offset, piece.length});
    EXPECT_EQ(rig.WritesOn(image), expected);
    EXPECT_EQ(rig.inner.SegmentEnds(W("disk.vmdk.img")), c.segmentEnds);
    // Every grain was found in the grain tables.
    EXPECT_TRUE(rig.inner.Logs().empty());
    ASSERT_EQ(rig.filter.Close(rig.handle, 0), 0u);
    EXPECT_EQ(rig.Image(), all);
  }
}

}  // namespace
}  // namespace grainmere
