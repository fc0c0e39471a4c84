// Partition discovery on damaged MBR tables written byte by byte: a disk
// read through its descriptor and the same disk read only through ReadAt
// (probed through the copy of its table regions) give the same partitions.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/little_endian.h"
#include "scan/disk_source.h"
#include "scan/partition_table.h"
#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace scan {
namespace {

using test_support::MemoryDisk;
using test_support::ScratchDir;
using test_support::WriteFileBytes;

constexpr uint64_t kSector = 512;
constexpr unsigned char kLinux = 0x83;
constexpr unsigned char kExtended = 0x05;

struct Entry {
  unsigned char type;
  uint32_t startSector;  // from the disk's start (MBR) or the EBR (links)
  uint32_t sectors;
};

// Puts a boot sector with the entries at sector `at` of disk.
void PutBootSector(std::string* disk, uint64_t at, const std::vector<Entry>& entries) {
  unsigned char* sector = reinterpret_cast<unsigned char*>(disk->data()) + at * kSector;
  for (size_t i = 0; i < entries.size(); ++i) {
    unsigned char* entry = sector + 446 + 16 * i;
    entry[4] = entries[i].type;
    WriteUint32LE(entry + 8, entries[i].startSector);
    WriteUint32LE(entry + 12, entries[i].sectors);
  }
  sector[510] = 0x55;
  sector[511] = 0xaa;
}

// The partitions as {number, start, size}, for comparing and printing.
std::vector<std::tuple<int, uint64_t, uint64_t>> Triples(const std::vector<DiskPartition>& list) {
  std::vector<std::tuple<int, uint64_t, uint64_t>> out;
  for (const DiskPartition& p : list) out.emplace_back(p.number, p.start, p.size);
  return out;
}

TEST(PartitionTable, DamagedTablesReadTheSameWithAndWithoutADescriptor) {
  struct Case {
    const char* what;
    std::string disk;
    std::vector<DiskPartition> partitions;  // by start
  };
  std::vector<Case> cases;
  {
    // Four sectors: an extended container from sector 2 that claims
    // about 500 MB, its one link there and one logical partition after it.
    Case c{"extended container past the end of the disk",
           std::string(4 * kSector, '\0'),
           {{5, 3 * kSector, kSector}}};
    PutBootSector(&c.disk, 0, {{kExtended, 2, 1000000}});
    PutBootSector(&c.disk, 2, {{kLinux, 1, 1}});
    cases.push_back(std::move(c));
  }

  ScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(scratch / "disk.img", c.disk);
    std::string error;
    std::unique_ptr<DiskSource> raw = OpenDiskSource(scratch / "disk.img", &error);
    ASSERT_NE(raw, nullptr) << error;
    ASSERT_GE(raw->Descriptor(), 0);
    MemoryDisk memory(c.disk);
    for (DiskSource* disk : {raw.get(), static_cast<DiskSource*>(&memory)}) {
      SCOPED_TRACE(disk->KindName());
      PartitionLayout layout;
      ASSERT_TRUE(FindPartitions(*disk, "disk.img", &layout, &error)) << error;
      EXPECT_EQ(layout.tableType, "dos");
      EXPECT_EQ(Triples(layout.partitions), Triples(c.partitions));
    }
  }
}

}  // namespace
}  // namespace scan
}  // namespace grainmere
