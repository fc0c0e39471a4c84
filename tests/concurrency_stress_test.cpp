// Many backups at once through one filter, as a host with many streams runs
// them: sixteen VMDKs of different geometry, content, chunk size and extents
// are registered, written, closed and cleared on sixteen threads, while the
// same threads list the directory and read back VMDKs that others have
// finished. Every VMDK must come out byte for byte, and every segment end
// where a single-threaded run of the same backup puts it. The test command
// also runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extents/extents_map_file.h"
#include "filter/grainmere.h"
#include "platform/process_heap.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_registration.h"
#include "tests/support_scratch_file.h"
#include "tests/support_sparse_vmdk.h"

namespace grainmere {
namespace {

using testing_support::FakeInnerManager;
using testing_support::SparseGeometry;
using testing_support::SparseVmdkImage;
using testing_support::W;

constexpr int kDisks = 16;
constexpr uint32_t kModeRead = 1;
constexpr uint32_t kModeWrite = 2;

// One disk to back up: its VMDK, how the backup cuts it into writes, and
// the extents of its logical disk.
struct Disk {
  std::string name;
  std::unique_ptr<SparseVmdkImage> image;
  std::vector<uint8_t> bytes;
  uint32_t chunk = 0;
  std::vector<ExtentRecord> extents;
};

std::vector<Disk> MakeDisks() {
  static const uint32_t kChunks[] = {65536, 1048576, 4096 * 3, 196608};
  static const uint32_t kGrainSectors[] = {128, 16, 128, 64};
  std::vector<Disk> disks(kDisks);
  for (int i = 0; i < kDisks; ++i) {
    Disk& d = disks[i];
    d.name = "disk" + std::to_string(i) + ".vmdk";
    SparseGeometry geometry;
    geometry.grainSectors = kGrainSectors[i % 4];
    const uint64_t grains = (i % 4 == 1 ? 160 : 40) + 3 * i;
    geometry.capacitySectors = grains * geometry.grainSectors;
    std::vector<uint64_t> stored;
    for (uint64_t g = 0; g < grains; ++g)
      if ((g * 7 + i) % 5 != 0) stored.push_back(g);  // four grains in five hold data
    d.image.reset(new SparseVmdkImage(geometry, stored, 1000 + i));
    d.bytes = d.image->Bytes();
    d.chunk = kChunks[i % 4];
    // Extents of varied lengths and tags with gaps between some of them,
    // from 4 KiB on (a record at 0 would take no part).
    const uint64_t diskBytes = geometry.capacitySectors * 512;
    uint64_t at = 4096;
    for (uint64_t k = 0; at < diskBytes; ++k) {
      uint64_t length = 12000 + (k * 7919 * (i + 1)) % 150000;
      d.extents.push_back(ExtentRecord{at, length, k % 3 + 1});
      at += length + (k % 4 == 0 ? 5000 : 0);
    }
  }
  return disks;
}

// The results of one backup: the side files and the segment ends.
struct Stored {
  std::vector<uint8_t> header, image;
  std::vector<uint64_t> segmentEnds;
};

uint32_t Open(Grainmere& filter, const std::string& name, uint32_t mode, uint32_t* handle,
              FileInfoRecord* record = nullptr) {
  *handle = 0;
  WideString wide = W(name);
  return filter.Create(wide.c_str(), 0x80000000u, 1, 0, 3, mode, 0x80, 0, nullptr, handle, nullptr,
                       record);
}

uint32_t WriteAt(Grainmere& filter, uint32_t handle, uint64_t offset, const uint8_t* data, uint32_t n) {
  uint32_t count = 0;
  uint32_t r = filter.Write(handle, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), n,
                            data, &count);
  return r == 0 && count != n ? 0xFFFFFFFFu : r;
}

// The whole VMDK as a read-mode open shows it; empty on any failure.
std::vector<uint8_t> ReadBack(Grainmere& filter, const std::string& name, uint64_t* listedSize) {
  uint32_t handle = 0;
  FileInfoRecord record;
  if (Open(filter, name, kModeRead, &handle, &record) != 0) return {};
  *listedSize = record.Size();
  std::vector<uint8_t> out(static_cast<size_t>(record.Size()) + 1000);
  uint64_t at = 0;
  for (;;) {
    uint32_t got = 0;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(300000, out.size() - at));
    if (n == 0 || filter.Read(handle, static_cast<uint32_t>(at), 0, n, out.data() + at, &got) != 0) break;
    at += got;
    if (got < n) break;
  }
  out.resize(static_cast<size_t>(at));
  filter.Close(handle, 0);
  return out;
}

// Registers, writes, closes and clears one disk. `between` runs after every
// write. Returns false at the first failing call.
template <typename Between>
bool BackUp(Grainmere& filter, const Disk& disk, uint32_t key, const WideString& extentsPath,
            Between between) {
  std::vector<uint8_t> block = testing_support::AssociatedFileListBlock(W(disk.name), extentsPath);
  if (filter.TwSetAssociatedFiles(key, block.data()) != 0) return false;
  uint32_t handle = 0;
  if (Open(filter, disk.name, kModeWrite, &handle) != 0) return false;
  bool ok = true;
  for (uint64_t at = 0; at < disk.bytes.size() && ok; at += disk.chunk) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(disk.chunk, disk.bytes.size() - at));
    ok = WriteAt(filter, handle, at, disk.bytes.data() + at, n) == 0;
    between();
  }
  ok = filter.Close(handle, 0) == 0 && ok;
  return filter.TwClearAssociatedFiles(key) == 0 && ok;
}

Stored StoredOf(const FakeInnerManager& inner, const Disk& disk) {
  Stored s;
  s.header = inner.FileBytes(W(disk.name + ".hdr"));
  s.image = inner.FileBytes(W(disk.name + ".img"));
  s.segmentEnds = inner.SegmentEnds(W(disk.name + ".img"));
  return s;
}

class ConcurrentBackups : public ::testing::Test {
 protected:
  ConcurrentBackups() : disks_(MakeDisks()) {
    for (int i = 0; i < kDisks; ++i)
      maps_.emplace_back(new testing_support::ScratchFile("stress-" + std::to_string(i) + ".map"));
  }
  // Puts each disk's extents-map file (back) in place: clearing deletes it.
  void WriteExtentsMaps() {
    for (int i = 0; i < kDisks; ++i)
      ASSERT_TRUE(maps_[i]->Write(testing_support::ExtentsMapBytes(disks_[i].extents)));
  }

  std::vector<Disk> disks_;
  std::vector<std::unique_ptr<testing_support::ScratchFile>> maps_;
};

TEST_F(ConcurrentBackups, SixteenAtOnceMatchOneAtATime) {
  // One at a time: where each backup's segment ends fall on its own.
  std::vector<Stored> reference;
  {
    WriteExtentsMaps();
    FakeInnerManager inner;
    Grainmere filter(&inner);
    for (int i = 0; i < kDisks; ++i) {
      ASSERT_TRUE(BackUp(filter, disks_[i], 100 + i, maps_[i]->path(), [] {})) << disks_[i].name;
      reference.push_back(StoredOf(inner, disks_[i]));
      EXPECT_FALSE(maps_[i]->Exists()) << disks_[i].name;  // cleared, so deleted
    }
  }
  // The reference run itself is sound: the side files split the VMDK at its
  // header boundary, and extent changes make segments.
  size_t boundaries = 0;
  for (int i = 0; i < kDisks; ++i) {
    const Disk& d = disks_[i];
    const size_t split = d.image->HeaderRegion().size();
    std::vector<uint8_t> joined = reference[i].header;
    joined.insert(joined.end(), reference[i].image.begin(), reference[i].image.end());
    ASSERT_EQ(reference[i].header.size(), split) << d.name;
    ASSERT_TRUE(joined == d.bytes) << d.name;
    boundaries += reference[i].segmentEnds.size();
  }
  EXPECT_GT(boundaries, static_cast<size_t>(kDisks));

  // All at once through one filter, with listings and read-backs of the
  // disks already finished in between.
  WriteExtentsMaps();
  FakeInnerManager inner;
  Grainmere filter(&inner);
  std::atomic<bool> go{false};
  std::atomic<bool> finished[kDisks];
  for (std::atomic<bool>& f : finished) f = false;
  std::atomic<int> failures{0};
  std::atomic<int> readBacks{0}, listings{0};

  auto checkFinished = [&](int self, unsigned turn) {
    if (turn % 3 == 0) {
      // A listing shows each finished disk whole under its own name.
      bool done[kDisks];
      for (int k = 0; k < kDisks; ++k) done[k] = finished[k].load();
      FileInfoRecord* records = nullptr;
      uint32_t count = 0;
      if (filter.ListDirectory(0, &records, &count) != 0) ++failures;
      for (int k = 0; k < kDisks; ++k) {
        if (!done[k]) continue;
        bool seen = false;
        for (uint32_t r = 0; r < count; ++r)
          if (records[r].NameString() == W(disks_[k].name)) seen = records[r].Size() == disks_[k].bytes.size();
        if (!seen) ++failures;
      }
      ProcessHeapRelease(records);
      ++listings;
    } else if (turn % 3 == 1) {
      // A read-back of another finished disk gives its VMDK exactly.
      for (int k = (self + static_cast<int>(turn)) % kDisks, n = 0; n < kDisks; ++n, k = (k + 1) % kDisks) {
        if (k == self || !finished[k].load()) continue;
        uint64_t listed = 0;
        if (ReadBack(filter, disks_[k].name, &listed) != disks_[k].bytes || listed != disks_[k].bytes.size())
          ++failures;
        ++readBacks;
        break;
      }
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kDisks; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      unsigned turn = 0;
      if (!BackUp(filter, disks_[i], 100 + i, maps_[i]->path(), [&] { checkFinished(i, turn++); }))
        ++failures;
      finished[i] = true;
      checkFinished(i, 1);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(readBacks.load(), 0);
  EXPECT_GT(listings.load(), 0);
  for (int i = 0; i < kDisks; ++i) {
    const Disk& d = disks_[i];
    Stored s = StoredOf(inner, d);
    EXPECT_TRUE(s.header == reference[i].header) << d.name;
    EXPECT_TRUE(s.image == reference[i].image) << d.name;
    EXPECT_EQ(s.segmentEnds, reference[i].segmentEnds) << d.name;
    uint64_t listed = 0;
    EXPECT_TRUE(ReadBack(filter, d.name, &listed) == d.bytes) << d.name;
    EXPECT_FALSE(maps_[i]->Exists()) << d.name;
  }
  EXPECT_TRUE(filter.HandleContextMap.empty());
  EXPECT_TRUE(filter.NameDataMap.empty());
  EXPECT_TRUE(filter.KeyNameMap.empty());
  EXPECT_EQ(inner.OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace grainmere
