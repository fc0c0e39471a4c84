// Whole backups of real hosted-sparse VMDKs (made by qemu-img at build
// time) through the filter over the in-memory inner manager: registered
// with an extents map, written front to back in chunks of many sizes,
// closed, opened again for reading and read back through the filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filter/grainmere.h"
#include "platform/process_heap.h"
#include "platform/utf8.h"
#include "platform/whole_file.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_split_vmdk.h"
#include "protocol/little_endian.h"

namespace grainmere {
namespace {

using testing_support::ExtentSpec;
using testing_support::ScratchExtentsMap;
using testing_support::FakeInnerManager;
using testing_support::W;

const uint64_t kAll = ~0ull;

// One stored run that `qemu-img map` reports: logical [start, start +
// length) is held by file bytes [offset, offset + length).
struct MapRun {
  uint64_t start;
  uint64_t length;
  uint64_t offset;
};

// A sample VMDK: its bytes and its allocation map.
struct Sample {
  std::string name;
  std::vector<uint8_t> vmdk;
  std::vector<MapRun> runs;  // rising in both logical and file offsets
  uint64_t boundary = 0;     // B: overHead x 512
};

std::string SampleDir() { return GM_ROUND_TRIP_VMDK_DIR; }

// The number after `"key": ` in `line`; false when the key is absent.
bool JsonNumber(const std::string& line, const std::string& key, uint64_t* value) {
  size_t at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) return false;
  *value = std::strtoull(line.c_str() + at + key.size() + 4, nullptr, 10);
  return true;
}

bool LoadSample(const std::string& name, Sample* sample) {
  sample->name = name;
  if (!ReadWholeFile(Utf8ToWide(SampleDir() + "/" + name + ".vmdk"), &sample->vmdk)) return false;
  std::vector<uint8_t> json;
  if (!ReadWholeFile(Utf8ToWide(SampleDir() + "/" + name + ".map.json"), &json)) return false;
  std::istringstream lines(std::string(json.begin(), json.end()));
  for (std::string line; std::getline(lines, line);) {
    MapRun run;
    if (line.find("\"data\": true") == std::string::npos) continue;
    if (JsonNumber(line, "start", &run.start) && JsonNumber(line, "length", &run.length) &&
        JsonNumber(line, "offset", &run.offset))
      sample->runs.push_back(run);
  }
  sample->boundary = ReadUint64LE(sample->vmdk.data() + 64) * 512;
  return sample->vmdk.size() >= 512;
}

// The names the sample script made (the long one only when asked for).
std::vector<std::string> MadeSamples() {
  std::vector<uint8_t> list;
  ReadWholeFile(Utf8ToWide(SampleDir() + "/round_trip.txt"), &list);
  std::istringstream lines(std::string(list.begin(), list.end()));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

// The logical offset of VMDK byte `fileOffset`, or all ones when no stored
// run holds it.
uint64_t LogicalOf(const Sample& sample, uint64_t fileOffset) {
  for (const MapRun& run : sample.runs)
    if (fileOffset >= run.offset && fileOffset < run.offset + run.length)
      return run.start + (fileOffset - run.offset);
  return kAll;
}

// An extents map over the logical span of the sample's stored runs: cut
// into extents of all lengths, short ones among them, some sharing their
// neighbour's tag, with gaps between some, and laid without regard to the
// runs, so that the jumps in logical offsets where the VMDK skips grains
// fall inside extents, at their ends and in gaps. Logical 0 lies in a gap
// (records starting at 0 take no part in lookups).
std::vector<ExtentSpec> ExtentsFor(const Sample& sample, uint32_t seed) {
  std::vector<ExtentSpec> extents;
  uint32_t x = seed * 2654435761u + 7;
  auto next = [&x]() {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  uint64_t tag = 100;
  if (!sample.runs.empty()) {
    uint64_t pos = sample.runs.front().start;
    const uint64_t end = sample.runs.back().start + sample.runs.back().length;
    while (pos < end) {
      const uint32_t kind = next() % 8;
      uint64_t length = kind < 2   ? 1 + next() % 16383
                        : kind < 6 ? 20000 + next() % 280000
                                   : 400000 + next() % 1100000;
      const bool gap = pos == 0 || next() % 8 == 0;
      if (!gap) {
        if (next() % 4 != 0 || extents.empty()) ++tag;
        extents.push_back(ExtentSpec{pos, length, tag});
      }
      pos += length;
    }
  }
  // A disk with no stored data still gets a registrable, non-empty map.
  if (extents.empty()) extents.push_back(ExtentSpec{1ull << 40, 1, 1});
  return extents;
}

// An identity for the extent (or gap) that holds logical offset `l`: 2i+1
// inside extent i, 2i in the gap before it, 2n past the last one.
uint64_t ExtentIdOf(const std::vector<ExtentSpec>& extents, uint64_t l) {
  for (size_t i = 0; i < extents.size(); ++i) {
    if (l < extents[i].start) return 2 * i;
    if (l < extents[i].start + extents[i].length) return 2 * i + 1;
  }
  return 2 * extents.size();
}

// The self-relative block that registers `vmdkName` with `mapPath`.
std::vector<uint8_t> AssociatedFileListBlock(const WideString& vmdkName, const WideString& mapPath) {
  std::vector<uint8_t> block(4 + 2 * 8);
  auto putString = [&block](const WideString& s) {
    const size_t at = block.size();
    for (WideChar u : s) {
      block.push_back(static_cast<uint8_t>(u & 0xFF));
      block.push_back(static_cast<uint8_t>(u >> 8));
    }
    block.push_back(0);
    block.push_back(0);
    return static_cast<uint32_t>(at);
  };
  const uint32_t nameAt = putString(vmdkName);
  const uint32_t pathAt = putString(mapPath);
  const uint32_t fields[5] = {2, 3, nameAt, 1, pathAt};
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
  return block;
}

const WideString& DiskName() {
  static const WideString name = W("disk.vmdk");
  return name;
}

// What one backup through the filter reported and left behind.
struct BackupOutcome {
  bool opened = false;
  bool failureReported = false;  // some call returned a failure
  uint32_t minSegmentSize = 0;
};

// How the client copies the VMDK.
struct Client {
  // Seeks past every chunk of zeros instead of writing it, as a sparse copy
  // does; the last chunk is always written, so that the file has its size.
  bool skipZeros = false;
  // Makes a failed write once more, as most clients do, and goes on.
  bool retry = false;
  // Passes a FileInfoRecord to Create, as some hosts do and others do not.
  bool withRecord = true;
};

bool AllZero(const uint8_t* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// Registers disk.vmdk with `extents`, writes the sample through the filter
// front to back in `chunk`-byte writes, closes, and clears the
// registration. Every call is made whatever the ones before returned; a
// failure counts as reported only when the client's last try failed.
BackupOutcome Backup(Grainmere* filter, const Sample& sample,
                     const std::vector<ExtentSpec>& extents, uint32_t chunk,
                     const Client& client = Client()) {
  BackupOutcome outcome;
  ScratchExtentsMap map(extents);
  std::vector<uint8_t> list = AssociatedFileListBlock(DiskName(), map.path());
  EXPECT_EQ(filter->TwSetAssociatedFiles(7, list.data()), 0u);
  uint32_t handle = 0;
  FileInfoRecord record;
  const uint32_t opened = filter->Create(DiskName().c_str(), 0x80000000u, 0, 0, 0, 2, 0, 0,
                                         nullptr, &handle, nullptr,
                                         client.withRecord ? &record : nullptr);
  if (opened != gm_result::kSuccess) {
    outcome.failureReported = true;
  } else {
    outcome.opened = true;
    VmdkHandleContext* context = testing_support::ContextOf(filter, handle);
    EXPECT_NE(context, nullptr);
    if (context != nullptr) outcome.minSegmentSize = context->minSegmentSize;
    for (uint64_t at = 0; at < sample.vmdk.size(); at += chunk) {
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk, sample.vmdk.size() - at));
      const bool last = at + length == sample.vmdk.size();
      if (client.skipZeros && !last && AllZero(sample.vmdk.data() + at, length)) continue;
      bool failed = true;
      for (int attempt = 0; failed && attempt < (client.retry ? 2 : 1); ++attempt) {
        uint32_t count = 0;
        const uint32_t result = filter->Write(handle, static_cast<uint32_t>(at),
                                              static_cast<uint32_t>(at >> 32), length,
                                              sample.vmdk.data() + at, &count);
        failed = result != gm_result::kSuccess || count != length;
      }
      if (failed) outcome.failureReported = true;
    }
    if (filter->Close(handle, 0) != gm_result::kSuccess) outcome.failureReported = true;
    EXPECT_EQ(testing_support::ContextOf(filter, handle), nullptr);
  }
  EXPECT_EQ(filter->TwClearAssociatedFiles(7), 0u);
  return outcome;
}

// Whether the side files hold exactly the sample: the header region in
// the header side file, every later byte in the image side file.
bool SideFilesHold(const FakeInnerManager& inner, const Sample& sample) {
  const std::vector<uint8_t> header = inner.FileBytes(W("disk.vmdk.hdr"));
  const std::vector<uint8_t> image = inner.FileBytes(W("disk.vmdk.img"));
  const size_t b = static_cast<size_t>(sample.boundary);
  return header.size() == b && std::equal(header.begin(), header.end(), sample.vmdk.begin()) &&
         image.size() == sample.vmdk.size() - b &&
         std::equal(image.begin(), image.end(), sample.vmdk.begin() + b);
}

// Every segment boundary of the image side file lies where the extents
// map, applied to the logical offsets of the bytes on either side of it,
// changes extent; no two segments in a row are shorter than the minimum.
void ExpectBoundariesAtExtentChanges(const FakeInnerManager& inner, const Sample& sample,
                                     const std::vector<ExtentSpec>& extents,
                                     uint32_t minSegmentSize) {
  const std::vector<uint64_t> ends = inner.SegmentEnds(W("disk.vmdk.img"));
  const uint64_t imageSize = sample.vmdk.size() - sample.boundary;
  uint64_t previousEnd = 0;
  uint64_t previousLength = kAll;
  for (uint64_t end : ends) {
    SCOPED_TRACE("boundary at image offset " + std::to_string(end));
    ASSERT_GT(end, previousEnd);
    ASSERT_LT(end, imageSize);
    // A byte that no stored run holds (the tail of a disk's last grain) lies
    // past every extent.
    const uint64_t before = LogicalOf(sample, sample.boundary + end - 1);
    const uint64_t after = LogicalOf(sample, sample.boundary + end);
    ASSERT_NE(before, kAll);
    EXPECT_NE(ExtentIdOf(extents, before), ExtentIdOf(extents, after))
        << "logical " << before << " | " << after;
    const uint64_t length = end - previousEnd;
    EXPECT_FALSE(length < minSegmentSize && previousLength < minSegmentSize)
        << "segments of " << previousLength << " and " << length << " bytes";
    previousEnd = end;
    previousLength = length;
  }
}

// Opens disk.vmdk for reading through the filter and reads it whole in
// `chunk`-byte reads; expects exactly the sample, and one listed disk.vmdk
// of its size.
void ExpectReadBack(FakeInnerManager* inner, Grainmere* filter, const Sample& sample,
                    uint32_t chunk) {
  uint32_t handle = 0;
  FileInfoRecord record;
  inner->ClearCalls();
  ASSERT_EQ(filter->Create(DiskName().c_str(), 0x80000000u, 0, 0, 0, 1, 0, 0, nullptr, &handle,
                           nullptr, &record),
            0u);
  EXPECT_EQ(record.Size(), sample.vmdk.size());
  EXPECT_EQ(record.NameString(), DiskName());
  // The header side file holds the header region exactly, so the open finds
  // nothing to correct.
  EXPECT_TRUE(inner->Logs().empty());
  std::vector<uint8_t> buffer(chunk);
  for (uint64_t at = 0; at <= sample.vmdk.size(); at += chunk) {
    const uint64_t expected = std::min<uint64_t>(chunk, sample.vmdk.size() - at);
    uint32_t count = 0xC0FFEE;
    ASSERT_EQ(filter->Read(handle, static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32),
                           chunk, buffer.data(), &count),
              0u)
        << "read at " << at;
    ASSERT_EQ(count, expected) << "read at " << at;
    ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + count, sample.vmdk.begin() + at))
        << "read at " << at;
  }
  EXPECT_EQ(filter->Close(handle, 0), 0u);

  FileInfoRecord* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(filter->ListDirectory(0, &records, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(records[0].NameString(), DiskName());
  EXPECT_EQ(records[0].Size(), sample.vmdk.size());
  ProcessHeapRelease(records);
}

// Write chunk sizes with the read chunk used for each.
struct Chunks {
  uint32_t write;
  uint32_t read;
};
const Chunks kChunks[] = {
    {512, 1048576}, {4096, 65543}, {65536, 4096}, {131072, 300000}, {1048576, 512},
    {100003, 131072},
};

void RoundTrip(const Sample& sample, const Chunks& chunks) {
  SCOPED_TRACE(sample.name + ", writes of " + std::to_string(chunks.write) + ", reads of " +
               std::to_string(chunks.read));
  FakeInnerManager inner;
  Grainmere filter(&inner);
  const std::vector<ExtentSpec> extents = ExtentsFor(sample, chunks.write);
  BackupOutcome outcome = Backup(&filter, sample, extents, chunks.write);
  ASSERT_TRUE(outcome.opened);
  EXPECT_FALSE(outcome.failureReported);
  EXPECT_TRUE(SideFilesHold(inner, sample));
  EXPECT_EQ(inner.HasFile(W("disk.vmdk.img")), sample.vmdk.size() > sample.boundary);
  ExpectBoundariesAtExtentChanges(inner, sample, extents, outcome.minSegmentSize);
  // Beyond the last two stretches the data crosses extents: some
  // boundaries must have been made.
  if (sample.vmdk.size() - sample.boundary > 3 * 1048576) {
    EXPECT_FALSE(inner.SegmentEnds(W("disk.vmdk.img")).empty());
  }
  EXPECT_EQ(inner.OpenHandleCount(), 0u);
  // Every stretch was mapped through the grain tables: no offset went
  // unfound.
  for (const testing_support::LogEntry& entry : inner.Logs()) EXPECT_NE(entry.level, 2u) << entry.text;
  ExpectReadBack(&inner, &filter, sample, chunks.read);
}

// A copy that seeks past runs of zeros never writes the zero tail of the
// header region (qemu-img leaves one between the grain tables and the first
// grain): the filter still stores the header side file at exactly B bytes,
// so that the VMDK reads back whole and not shifted, also for a host that
// passes no FileInfoRecord at the open.
TEST(RoundTripSparseCopy, ACopyThatSkipsZerosComesBackByteForByte) {
  for (const char* name : {"mixed", "zeros", "odd"}) {
    Sample sample;
    ASSERT_TRUE(LoadSample(name, &sample)) << SampleDir();
    ASSERT_TRUE(AllZero(sample.vmdk.data() + sample.boundary - 4096, 4096)) << name;
    const struct {
      uint32_t chunk;
      bool withRecord;
    } clients[] = {{4096, true}, {65536, true}, {4096, false}, {65536, false}};
    for (const auto& c : clients) {
      const uint32_t chunk = c.chunk;
      SCOPED_TRACE(std::string(name) + ", writes of " + std::to_string(chunk) +
                   (c.withRecord ? ", with a record" : ", without a record"));
      FakeInnerManager inner;
      Grainmere filter(&inner);
      Client client;
      client.skipZeros = true;
      client.withRecord = c.withRecord;
      BackupOutcome outcome = Backup(&filter, sample, ExtentsFor(sample, chunk), chunk, client);
      ASSERT_TRUE(outcome.opened);
      EXPECT_FALSE(outcome.failureReported);
      EXPECT_EQ(inner.FileBytes(W("disk.vmdk.hdr")).size(), sample.boundary);
      ExpectReadBack(&inner, &filter, sample, 65536);
    }
  }
}

// A client that retries each failed write once and sees success from every
// call must find every byte stored: a refused segment end or a failed read
// of the grain tables costs only deduplication, and a failed image write is
// reported by every later write and by the close, so that no retry hides
// it.
TEST(RoundTripFaults, ARetryingClientToldSuccessThroughoutFindsEveryByte) {
  Sample sample;
  ASSERT_TRUE(LoadSample("fault", &sample)) << SampleDir();
  const std::vector<ExtentSpec> extents = ExtentsFor(sample, 3);
  struct Case {
    const char* what;
    int slot;
    bool lossReported;  // the fault loses staged data, so it must be reported
  } cases[] = {
      {"a segment end refused", testing_support::kSlotControl, false},
      {"a read of the grain tables fails", testing_support::kSlotRead, false},
      {"an inner write fails", testing_support::kSlotWrite, true},
  };
  for (const Case& c : cases) {
    for (unsigned nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(c.what) + ", call " + std::to_string(nth));
      FakeInnerManager inner;
      Grainmere filter(&inner);
      inner.FailCall(c.slot, 0x1F, nth);
      Client client;
      client.retry = true;
      BackupOutcome outcome = Backup(&filter, sample, extents, 65536, client);
      const bool fired = inner.CallsTo(c.slot).size() >= nth;
      if (!c.lossReported) {
        EXPECT_FALSE(outcome.failureReported);
      }
      if (!outcome.failureReported) {
        EXPECT_TRUE(SideFilesHold(inner, sample));
      }
      if (!fired) break;
    }
  }
}

class RoundTripTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RoundTripTest, ABackupComesBackByteForByteWithBoundariesAtExtentChanges) {
  Sample sample;
  ASSERT_TRUE(LoadSample(GetParam(), &sample)) << SampleDir();
  for (const Chunks& chunks : kChunks) RoundTrip(sample, chunks);
}

INSTANTIATE_TEST_SUITE_P(Samples, RoundTripTest,
                         ::testing::Values("random", "mixed", "zeros", "repeat", "odd", "wide"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The longer suite: a VMDK of a few hundred MiB of disk, made only when the
// build was configured with GRAINMERE_LONG_TESTS.
TEST(RoundTripLong, ALargeBackupComesBackByteForByte) {
  const std::vector<std::string> made = MadeSamples();
  if (std::find(made.begin(), made.end(), "long") == made.end())
    GTEST_SKIP() << "configure with -DGRAINMERE_LONG_TESTS=ON for the long sample";
  Sample sample;
  ASSERT_TRUE(LoadSample("long", &sample));
  for (const Chunks& chunks : {Chunks{4096, 1048576}, Chunks{1048576, 65536 + 512}})
    RoundTrip(sample, chunks);
}

// Every inner call of one whole backup failed in turn, each slot's nth
// call for every n the backup reaches: nothing crashes or leaks, every
// context is released, and a backup that reports no failure is stored
// exactly.
TEST(RoundTripFaults, EveryLostByteShowsInAFailingResult) {
  Sample sample;
  ASSERT_TRUE(LoadSample("fault", &sample)) << SampleDir();
  const std::vector<ExtentSpec> extents = ExtentsFor(sample, 3);
  const int slots[] = {testing_support::kSlotCreate, testing_support::kSlotRead,
                       testing_support::kSlotWrite,  testing_support::kSlotControl,
                       testing_support::kSlotClose,  testing_support::kSlotLog};
  for (int slot : slots) {
    for (unsigned nth = 1;; ++nth) {
      SCOPED_TRACE("slot " + std::to_string(slot) + ", call " + std::to_string(nth));
      FakeInnerManager inner;
      Grainmere filter(&inner);
      inner.FailCall(slot, 0x1F, nth);
      BackupOutcome outcome = Backup(&filter, sample, extents, 65536);
      EXPECT_TRUE(filter.HandleContextMap.empty());
      if (!outcome.failureReported) {
        EXPECT_TRUE(SideFilesHold(inner, sample));
      }
      // Once the backup no longer reaches the nth call, every n is done.
      if (inner.CallsTo(slot).size() < nth) break;
    }
  }
}

}  // namespace
}  // namespace grainmere
