// Header capture and the grain-table lookup: the geometry, the window and
// its forward search, the copy of header-region writes into the window, and
// the mapping of real hosted-sparse VMDKs made by qemu-img.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "extents/extents_map_file.h"
#include "filter/grainmere.h"
#include "vmdk/grain_table.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_vmdk_context.h"

namespace grainmere {
namespace {

using testing_support::FakeInnerManager;
using testing_support::kSlotRead;
using testing_support::LogEntry;
using testing_support::PutUint32LE;
using testing_support::ReadWholeFile;
using testing_support::RecordedCall;
using testing_support::SparseHeaderGeometry;
using testing_support::SparseHeaderBytes;
using testing_support::W;

constexpr uint64_t kAllOnes = ~static_cast<uint64_t>(0);
constexpr uint64_t kGrain = 65536;  // grainSize 128
const SparseHeaderGeometry k32Tables = {2097152, 128, 512, 1, 128};
const SparseHeaderGeometry k128Tables = {8388608, 128, 512, 1, 128};
// Grain table 0 at sector 2, so firstGrainTableOffset is 1024.
constexpr uint32_t kTableSector = 2;
constexpr uint32_t kTableOffset = 1024;

// A header side file with a header, grain-directory entry 0 and chosen
// grain-table entries, opened in the fake, and a context whose header was
// captured from it.
struct Disk {
  explicit Disk(const SparseHeaderGeometry& g, const std::map<uint64_t, uint32_t>& entries = {},
                size_t fileSize = 0) {
    bytes = SparseHeaderBytes(g);
    PutUint32LE(&bytes, g.gdOffset * 512, kTableSector);
    for (const auto& e : entries) PutUint32LE(&bytes, kTableOffset + 4 * e.first, e.second);
    if (fileSize != 0) bytes.resize(fileSize);
    inner.PutFile(W("d.vmdk.hdr"), bytes);
    inner.Create(W("d.vmdk.hdr").c_str(), 0, 0, 0, 0, 2, 0, 0, nullptr, &handle, nullptr,
                 nullptr);
    context.vmdkName = W("d\xC3\xAFsk.vmdk");
    CaptureHeader(&context, bytes.data(), 512);
    inner.ClearCalls();
  }
  uint32_t Load() {
    uint32_t r = LoadGrainWindow(filter.inner, &context, handle);
    inner.ClearCalls();
    return r;
  }
  uint64_t Map(uint64_t offset) { return RealToLogicalOffset(filter.inner, filter.Logger(), &context, handle, offset); }

  FakeInnerManager inner;
  Grainmere filter{&inner};
  VmdkHandleContext context;
  uint32_t handle = 0;
  std::vector<uint8_t> bytes;
};

TEST(CaptureHeader, CountsTheWholeGrainTablesOfTheCapacity) {
  const struct {
    SparseHeaderGeometry g;
    uint32_t count;
  } cases[] = {
      {{2097152, 128, 512, 1, 128}, 32},
      {{2097153, 128, 512, 1, 128}, 32},
      {{2162687, 128, 512, 1, 128}, 32},
      {{2162688, 128, 512, 1, 128}, 33},
      {{1ull << 40, 1, 1, 1, 128}, 0},  // the low 32 bits of 2^40
      {{2097152, 0, 512, 1, 128}, 0},   // no grain-table size: no division
      {{2097152, 128, 0, 1, 128}, 0},
  };
  for (const auto& c : cases) {
    Disk d(c.g);
    EXPECT_EQ(d.context.grainTableCount, c.count) << "capacity " << c.g.capacity;
  }
}

TEST(CaptureHeader, EveryWriteAtOffsetZeroReplacesTheHeaderButKeepsTheWindow) {
  Disk d(k32Tables, {{5, 4096}});
  GrainTableCache* cache = d.context.grainCache;
  ASSERT_NE(cache, nullptr);
  EXPECT_FALSE(cache->loaded);
  ASSERT_EQ(d.Load(), 0u);
  ASSERT_EQ(d.Map(2098152), 328680u);
  std::vector<uint8_t> again = SparseHeaderBytes({2162688, 128, 512, 1, 256});
  CaptureHeader(&d.context, again.data(), 512);
  EXPECT_EQ(d.context.HeaderBoundary(), 131072u);
  EXPECT_EQ(d.context.grainTableCount, 33u);
  EXPECT_EQ(d.context.grainCache, cache);
  EXPECT_TRUE(cache->loaded);
  EXPECT_EQ(cache->windowStart, kTableOffset);
  EXPECT_EQ(d.context.grainSearchIndex, 5u);
}

TEST(CaptureHeader, AShortWriteCapturesOnlyTheBytesItHolds) {
  Disk d(k32Tables);
  // Storage of exactly 100 bytes, so that reading past it is caught by the
  // address sanitizer.
  std::unique_ptr<unsigned char[]> shortWrite(new unsigned char[100]);
  std::memset(shortWrite.get(), 0xEE, 100);
  CaptureHeader(&d.context, shortWrite.get(), 100);
  for (size_t i = 0; i < kHeaderSize; ++i)
    ASSERT_EQ(d.context.header[i], i < 100 ? 0xEE : d.bytes[i]) << "byte " << i;
  // A write of no bytes brings no buffer and captures nothing.
  CaptureHeader(&d.context, nullptr, 0);
  for (size_t i = 0; i < kHeaderSize; ++i)
    ASSERT_EQ(d.context.header[i], i < 100 ? 0xEE : d.bytes[i]) << "byte " << i;
}

TEST(LoadGrainWindow, ReadsTheDirectoryEntryThenOneWindow) {
  const struct {
    const char* what;
    uint64_t gdOffset;
    uint64_t gdRead;  // byte offset of the directory read
    uint32_t firstTable;
  } cases[] = {
      {"directory at sector 1", 1, 512, kTableOffset},
      // Past the end of the file: entry 0 reads as 0 from the zeroed area.
      {"directory above 4 GiB", 0x800001, 0x100000200ull, 0},
  };
  for (const auto& c : cases) {
    SparseHeaderGeometry g = k32Tables;
    g.gdOffset = c.gdOffset;
    Disk d(g, {}, c.gdOffset == 1 ? kTableOffset + 400 : 4096);
    ASSERT_EQ(LoadGrainWindow(d.filter.inner, &d.context, d.handle), 0u) << c.what;
    std::vector<RecordedCall> reads = d.inner.CallsTo(kSlotRead);
    ASSERT_EQ(reads.size(), 2u) << c.what;
    const std::vector<uint64_t> first = {d.handle, c.gdRead & 0xFFFFFFFF, c.gdRead >> 32, 4};
    const std::vector<uint64_t> second = {d.handle, c.firstTable, 0, 131072};
    EXPECT_EQ(std::vector<uint64_t>(reads[0].args.begin(), reads[0].args.begin() + 4), first)
        << c.what;
    EXPECT_EQ(std::vector<uint64_t>(reads[1].args.begin(), reads[1].args.begin() + 4), second)
        << c.what;
    const GrainTableCache* cache = d.context.grainCache;
    EXPECT_TRUE(cache->loaded) << c.what;
    EXPECT_EQ(cache->windowLength, 131072u) << c.what;
    EXPECT_EQ(cache->windowStart, c.firstTable) << c.what;
    EXPECT_EQ(d.context.firstGrainTableOffset, c.firstTable) << c.what;
    if (c.gdOffset != 1) continue;
    // Bytes the short read did not deliver are zero.
    for (size_t i = 400; i < kGrainWindowSize; ++i)
      ASSERT_EQ(cache->windowData[i], 0) << "byte " << i;
  }
}

TEST(LoadGrainWindow, AFailedReadIsReturnedAndTheCacheStaysLoaded) {
  const struct {
    unsigned nth;
    uint32_t firstTable;
  } cases[] = {{1, 0}, {2, kTableOffset}};
  for (const auto& c : cases) {
    Disk d(k32Tables);
    d.inner.FailCall(kSlotRead, 0x1F, c.nth);
    EXPECT_EQ(LoadGrainWindow(d.filter.inner, &d.context, d.handle), 0x1Fu) << c.nth;
    EXPECT_TRUE(d.context.grainCache->loaded) << c.nth;
    EXPECT_EQ(d.context.grainCache->windowStart, 0u) << c.nth;
    EXPECT_EQ(d.context.firstGrainTableOffset, c.firstTable) << c.nth;
  }
}

TEST(RealToLogicalOffset, ResumesAtTheLastHitAndFailsForGoodAfterAMiss) {
  Disk d(k32Tables, {{3, 8192}, {5, 4096}});
  ASSERT_EQ(d.Load(), 0u);
  EXPECT_EQ(d.Map(2098152), 328680u);  // entry 5, remainder 1000
  EXPECT_EQ(d.context.grainSearchIndex, 5u);
  EXPECT_EQ(d.Map(2098162), 328690u);
  EXPECT_TRUE(d.inner.CallsTo(kSlotRead).empty());
  // Entry 3 lies before the last hit: not found.
  EXPECT_EQ(d.Map(8192ull * 512 + 10), kAllOnes);
  EXPECT_TRUE(d.context.mappingFailed);
  EXPECT_EQ(d.Map(2098152), kAllOnes);
  EXPECT_EQ(d.Map(8192ull * 512), kAllOnes);
  EXPECT_TRUE(d.inner.CallsTo(kSlotRead).empty());
  std::vector<LogEntry> logs = d.inner.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 2u);
  EXPECT_EQ(logs[0].text,
            "Grainmere::RealToLogicalOffset: Offset not found in Grain Table! Backup will "
            "continue to proceed but the disk d\xC3\xAFsk.vmdk may not deduplicate well\n");
}

TEST(RealToLogicalOffset, TheWindowMovesOnlyWhileGrainTablesRemain) {
  const struct {
    SparseHeaderGeometry g;
    uint64_t expected;
    size_t reads;
    size_t warnings;
  } cases[] = {
      {k128Tables, 40000 * kGrain + 7, 1, 0},
      // 32768 entries are not below 32 x 512: the search ends with the window.
      {k32Tables, kAllOnes, 0, 1},
  };
  for (const auto& c : cases) {
    Disk d(c.g, {{40000, 0x100000}});
    ASSERT_EQ(d.Load(), 0u);
    EXPECT_EQ(d.Map(0x100000ull * 512 + 7), c.expected) << c.g.capacity;
    std::vector<RecordedCall> reads = d.inner.CallsTo(kSlotRead);
    ASSERT_EQ(reads.size(), c.reads) << c.g.capacity;
    EXPECT_EQ(d.inner.Logs().size(), c.warnings) << c.g.capacity;
    if (c.reads == 0) continue;
    const std::vector<uint64_t> moved = {d.handle, kTableOffset + 131072, 0, 131072};
    EXPECT_EQ(std::vector<uint64_t>(reads[0].args.begin(), reads[0].args.begin() + 4), moved);
    EXPECT_EQ(d.context.grainCache->windowStart, kTableOffset + 131072u);
    EXPECT_EQ(d.context.grainSearchIndex, 40000u);
  }
}

TEST(RealToLogicalOffset, AFailedWindowReadStopsMappingWithoutAMessage) {
  Disk d(k128Tables, {{40000, 0x100000}});
  ASSERT_EQ(d.Load(), 0u);
  d.inner.FailCall(kSlotRead, 0x1F);
  EXPECT_EQ(d.Map(0x100000ull * 512), kAllOnes);
  EXPECT_TRUE(d.context.mappingFailed);
  EXPECT_EQ(d.Map(0x100000ull * 512), kAllOnes);
  EXPECT_EQ(d.inner.CallsTo(kSlotRead).size(), 1u);
  EXPECT_TRUE(d.inner.Logs().empty());
}

// A header that claims far more grain tables than the header side file
// holds: a miss stops at the first window read that finds nothing left of
// the file, instead of reading every window the header claims.
TEST(RealToLogicalOffset, AMissStopsWhereTheHeaderSideFileEnds) {
  const SparseHeaderGeometry g4096Tables = {4096ull * 512 * 128, 128, 512, 1, 128};
  Disk d(g4096Tables, {{5, 4096}}, kTableOffset + 131072);
  ASSERT_EQ(d.Load(), 0u);
  EXPECT_EQ(d.Map(0x300000ull * 512), kAllOnes);
  EXPECT_EQ(d.inner.CallsTo(kSlotRead).size(), 1u);
  EXPECT_TRUE(d.context.mappingFailed);
  EXPECT_EQ(d.inner.Logs().size(), 1u);
}

// A window read that delivers only part of the window leaves no entry of
// the window before it behind, where it could match a later grain.
TEST(RealToLogicalOffset, EntriesOfAnEarlierWindowNeverMatchAfterAShortRead) {
  // The file ends 400 bytes into the second window; entry 100 of the first
  // window sits where entry 100 of the second would be.
  Disk d(k128Tables, {{100, 0x300000}, {30000, 0x200000}}, kTableOffset + 131072 + 400);
  ASSERT_EQ(d.Load(), 0u);
  ASSERT_EQ(d.Map(0x200000ull * 512), 30000 * kGrain);
  EXPECT_EQ(d.Map(0x300000ull * 512), kAllOnes);
  EXPECT_EQ(d.inner.Logs().size(), 1u);
}

TEST(RealToLogicalOffset, AHeaderWithoutGrainGeometryFailsMappingWithoutAMessage) {
  const struct {
    const char* what;
    SparseHeaderGeometry g;
  } cases[] = {
      {"grainSize 0", {2097152, 0, 512, 1, 128}},
      {"grain of 2^32 bytes", {2097152, 0x800000, 512, 1, 128}},
      {"numGTEsPerGT 0", {2097152, 128, 0, 1, 128}},
  };
  for (const auto& c : cases) {
    Disk d(c.g, {{5, 4096}});
    ASSERT_EQ(d.Load(), 0u) << c.what;
    EXPECT_EQ(d.Map(2098152), kAllOnes) << c.what;
    EXPECT_TRUE(d.context.mappingFailed) << c.what;
    EXPECT_TRUE(d.inner.Calls().empty()) << c.what;  // no read, no message
  }
}

TEST(CopyIntoGrainWindow, CopiesExactlyTheBytesThatOverlapTheWindow) {
  const uint64_t start = kTableOffset;
  const uint64_t end = start + kGrainWindowSize;
  const struct {
    const char* what;
    uint64_t offset;
    uint32_t length;
    size_t windowAt;  // first window byte written
    size_t dataAt;    // first data byte copied
    size_t count;
  } cases[] = {
      {"100 bytes before the window, 300 long", start - 100, 300, 0, 100, 200},
      {"inside", start + 10, 50, 10, 0, 50},
      {"across the window's end", end - 20, 100, kGrainWindowSize - 20, 0, 20},
      {"over the whole window", start - 10, kGrainWindowSize + 50, 0, 10, kGrainWindowSize},
      {"ending at the window's start", start - 300, 300, 0, 0, 0},
      {"beginning at the window's end", end, 10, 0, 0, 0},
      {"no bytes, inside, with no buffer", start + 10, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Disk d(k32Tables);
    ASSERT_EQ(d.Load(), 0u);
    unsigned char* window = d.context.grainCache->windowData;
    std::memset(window, 0x55, kGrainWindowSize);
    std::vector<unsigned char> data(c.length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
    std::vector<unsigned char> expected(window, window + kGrainWindowSize);
    if (c.count != 0) std::memcpy(expected.data() + c.windowAt, data.data() + c.dataAt, c.count);
    CopyIntoGrainWindow(&d.context, data.data(), c.offset, c.length);
    EXPECT_EQ(std::memcmp(window, expected.data(), kGrainWindowSize), 0) << c.what;
  }
}

// ---- real hosted-sparse VMDKs made by qemu-img ----

// One allocated range of `qemu-img map --output=json`.
struct MappedRange {
  uint64_t logical;  // "start"
  uint64_t length;
  uint64_t file;  // "offset": where the data lies in the VMDK file
};

bool NumberAfter(const std::string& line, const std::string& key, uint64_t* value) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return false;
  *value = std::strtoull(line.c_str() + at + key.size() + 3, nullptr, 10);
  return true;
}

std::vector<MappedRange> ParseMap(const std::string& json) {
  std::vector<MappedRange> ranges;
  std::istringstream lines(json);
  std::string line;
  while (std::getline(lines, line)) {
    MappedRange r;
    if (line.find("\"data\": true") == std::string::npos) continue;
    if (NumberAfter(line, "start", &r.logical) && NumberAfter(line, "length", &r.length) &&
        NumberAfter(line, "offset", &r.file))
      ranges.push_back(r);
  }
  return ranges;
}

uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

TEST(RealToLogicalOffset, MapsEveryAllocatedGrainOfQemuImgVmdksAsQemuImgDoes) {
  const std::string dir = GM_SPARSE_VMDK_DIR;
  std::vector<uint8_t> list;
  ASSERT_TRUE(ReadWholeFile(dir + "/samples.txt", &list))
      << "no samples in " << dir << " (made at build time with qemu-img from qemu-utils)";
  std::istringstream names(std::string(list.begin(), list.end()));
  std::string sample;
  size_t samples = 0;
  while (names >> sample) {
    ++samples;
    std::vector<uint8_t> vmdk, json;
    ASSERT_TRUE(ReadWholeFile(dir + "/" + sample + ".vmdk", &vmdk)) << sample;
    ASSERT_TRUE(ReadWholeFile(dir + "/" + sample + ".map.json", &json)) << sample;
    const std::vector<MappedRange> ranges = ParseMap(std::string(json.begin(), json.end()));
    ASSERT_FALSE(ranges.empty()) << sample;

    // The header side file holds the first B = overHead x 512 bytes, grain
    // directory and tables included, as a backup through the filter leaves it.
    const uint64_t boundary = Le64(vmdk, 64) * 512;
    const uint64_t grain = Le64(vmdk, 20) * 512;
    ASSERT_LE(boundary, vmdk.size()) << sample;
    FakeInnerManager inner;
    Grainmere filter(&inner);
    inner.ClearCalls();
    inner.PutFile(W(sample + ".vmdk.hdr"),
                  std::vector<uint8_t>(vmdk.begin(), vmdk.begin() + boundary));
    uint32_t handle = 0;
    ASSERT_EQ(inner.Create(W(sample + ".vmdk.hdr").c_str(), 0, 0, 0, 0, 1, 0, 0, nullptr, &handle,
                           nullptr, nullptr),
              0u);
    VmdkHandleContext context;
    context.vmdkName = W(sample + ".vmdk");
    CaptureHeader(&context, vmdk.data(), 512);
    ASSERT_EQ(LoadGrainWindow(filter.inner, &context, handle), 0u) << sample;

    // Grains are mapped in file order, which for a converted image is the
    // order of their entries; a few offsets inside each grain.
    uint64_t lastFile = 0;
    size_t grains = 0;
    for (const MappedRange& r : ranges) {
      ASSERT_GT(r.file, lastFile) << sample << ": the samples are laid out in entry order";
      lastFile = r.file;
      for (uint64_t g = 0; g < r.length; g += grain) {
        ++grains;
        for (uint64_t k : {uint64_t{0}, uint64_t{4097}, grain - 1}) {
          ASSERT_EQ(RealToLogicalOffset(filter.inner, filter.Logger(), &context, handle, r.file + g + k),
                    r.logical + g + k)
              << sample << ": file offset " << r.file + g + k;
        }
      }
    }
    EXPECT_FALSE(context.mappingFailed) << sample;
    EXPECT_TRUE(inner.Logs().empty()) << sample;
    EXPECT_GT(grains, 4u) << sample;
  }
  EXPECT_EQ(samples, 2u);
}

}  // namespace
}  // namespace grainmere
