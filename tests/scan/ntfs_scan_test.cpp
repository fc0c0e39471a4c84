// The scanner on NTFS disks laid out as Windows lays them out (GPT with an
// EFI system, a reserved, a basic data and a recovery partition), made with
// mkntfs on loop devices and filled through ntfs-3g mounts, against
// ntfsinfo's runlists; and the volumes it must refuse. Needs root, loop
// devices and FUSE; skipped without them.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "protocol/little_endian.h"
#include "scan/extents_scan.h"
#include "platform/host/external_tool.h"
#include "scan/ntfs_library.h"
#include "tests/scan/guest_disk_tools.h"
#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace scan {
using grainmere_host::FindTool;
using grainmere_host::RunTool;
namespace {

using test_support::ConvertToVmdk;
using test_support::LoopDevice;
using test_support::NtfsFileRuns;
using test_support::NtfsinfoRuns;
using test_support::NtfsMount;
using test_support::NtfsRunsAsExtents;
using test_support::PseudoRandomBytes;
using test_support::ReadFileBytes;
using test_support::ScratchDir;
using test_support::WriteFileBytes;
using test_support::WritePartitionTable;

constexpr uint64_t kSector = 512;
constexpr uint64_t kTagPerFileSystem = uint64_t{1} << 32;

// The Windows layout, in sectors: EFI system, reserved, basic data
// (NTFS, 4 KiB clusters), recovery (NTFS, 2 KiB clusters).
constexpr uint64_t kDataStart = 26624, kDataSectors = 114688;
constexpr uint64_t kRecoveryStart = 141312, kRecoverySectors = 16384;

std::string SkipReason() {
  std::string why = test_support::WhyNoLoopDevices({"losetup", "mkntfs", "ntfsinfo"});
  if (why.empty()) why = test_support::WhyNoFuse();
  return why;
}

void MakeNtfs(const std::string& device, uint64_t startSector, int clusterBytes) {
  std::string output;
  ASSERT_EQ(RunTool({FindTool("mkntfs"), "-Q", "-F", "-q", "-c", std::to_string(clusterBytes),
                     "-p", std::to_string(startSector), "-H", "255", "-S", "63", device},
                    &output),
            0)
      << output;
}

std::string TextLines(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "2026-12-24 03:00:" + std::to_string(i % 60) + " service started, request " +
            std::to_string(i) + " served\r\n";
  }
  return text;
}

// Fills the mounted data partition with the shapes that matter.
void FillDataVolume(const std::string& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/Windows/System32");
  fs::create_directories(root + "/Windows/WinSxS");
  fs::create_directories(root + "/Users/Public");
  fs::create_directories(root + "/Compressed");
  WriteFileBytes(root + "/Windows/System32/tiny.ini", "[boot]\r\ntimeout=3\r\n");
  // Enough names for the folder's index to leave its record.
  for (int i = 0; i < 150; ++i) {
    WriteFileBytes(root + "/Windows/WinSxS/manifest-" + std::to_string(i) + ".xml",
                   PseudoRandomBytes(1500, static_cast<uint32_t>(i)));
  }
  // The volume filled with 256 KiB files, and every other one removed:
  // the only free space left is holes, which a larger file must fill.
  fs::create_directories(root + "/Temp");
  const std::string filler = PseudoRandomBytes(256 << 10, 100);
  int fillers = 0;
  for (;; ++fillers) {
    std::ofstream out(root + "/Temp/fill" + std::to_string(fillers), std::ios::binary);
    out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    out.close();
    if (!out.good()) break;
  }
  for (int i = 0; i <= fillers; i += 2) fs::remove(root + "/Temp/fill" + std::to_string(i));
  WriteFileBytes(root + "/Users/Public/fragmented.bin", PseudoRandomBytes(700000, 7));
  // A folder marked compressed compresses the files made in it.
  const uint32_t compressedBigEndian = 0x00000800;
  const unsigned char flag[4] = {0, 0, static_cast<unsigned char>(compressedBigEndian >> 8), 0};
  ASSERT_EQ(::setxattr((root + "/Compressed").c_str(), "system.ntfs_attrib_be", flag, sizeof flag,
                       0),
            0);
  WriteFileBytes(root + "/Compressed/setup.log", TextLines(300000));
  WriteFileBytes(root + "/Users/Public/report.docx", PseudoRandomBytes(30000, 8));
  WriteFileBytes(root + "/Users/Public/report.docx:Zone.Identifier",
                 PseudoRandomBytes(90000, 9));
  {
    std::ofstream sparse(root + "/Users/Public/disk.vhd", std::ios::binary);
    sparse.seekp(1 << 20);
    const std::string data = PseudoRandomBytes(8192, 10);
    sparse.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  fs::resize_file(root + "/Users/Public/disk.vhd", 3 << 20);
}

std::vector<DiskExtent> RecordsOf(const std::vector<DiskExtent>& map, uint64_t tag) {
  std::vector<DiskExtent> found;
  std::copy_if(map.begin(), map.end(), std::back_inserter(found),
               [tag](const DiskExtent& e) { return e.tag == tag; });
  return found;
}

std::vector<DiskExtent> Sorted(std::vector<DiskExtent> extents) {
  std::sort(extents.begin(), extents.end(), [](const DiskExtent& a, const DiskExtent& b) {
    return a.start != b.start ? a.start < b.start : a.length < b.length;
  });
  return extents;
}

class NtfsScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    disk_ = scratch_ / "windows.raw";
    std::filesystem::resize_file((WriteFileBytes(disk_, ""), disk_), 96 << 20);
    ASSERT_NO_FATAL_FAILURE(WritePartitionTable(disk_, "gpt",
                                                {{1, 2048, 16384, 0},
                                                 {2, 18432, 8192, 0},
                                                 {3, kDataStart, kDataSectors, 0},
                                                 {4, kRecoveryStart, kRecoverySectors, 0}}));
  }

  ScratchDir scratch_;
  std::string disk_;
};

TEST_F(NtfsScanTest, MatchesNtfsinfoRunByRun) {
  LoopDevice data(disk_, kDataStart * kSector, kDataSectors * kSector);
  LoopDevice recovery(disk_, kRecoveryStart * kSector, kRecoverySectors * kSector);
  ASSERT_FALSE(data.Path().empty());
  ASSERT_FALSE(recovery.Path().empty());
  ASSERT_NO_FATAL_FAILURE(MakeNtfs(data.Path(), kDataStart, 4096));
  ASSERT_NO_FATAL_FAILURE(MakeNtfs(recovery.Path(), kRecoveryStart, 2048));
  {
    NtfsMount mount(data.Path(), scratch_ / "data", "compression,streams_interface=windows");
    ASSERT_TRUE(mount.Mounted());
    ASSERT_NO_FATAL_FAILURE(FillDataVolume(scratch_ / "data"));
    mount.Unmount();
    // A file written back to front one cluster at a time: each cluster is
    // a run of its own, too many for its record, so an attribute list
    // keeps the rest of the runlist in another record.
    NtfsMount second(recovery.Path(), scratch_ / "recovery", "");
    ASSERT_TRUE(second.Mounted());
    {
      std::fstream out(scratch_ / "recovery/Winre.wim",
                       std::ios::binary | std::ios::out | std::ios::trunc);
      for (int i = 299; i >= 0; --i) {
        const std::string cluster = PseudoRandomBytes(2048, static_cast<uint32_t>(1000 + i));
        out.seekp(static_cast<std::streamoff>(i) * 2048);
        out.write(cluster.data(), static_cast<std::streamsize>(cluster.size()));
        out.flush();
      }
      ASSERT_TRUE(out.good());
    }
  }

  std::vector<DiskExtent> map;
  ExtentsScanSummary summary;
  std::string error;
  ASSERT_TRUE(ScanDiskExtents(disk_, &map, &summary, &error)) << error;
  EXPECT_EQ(summary.fileSystems, 2u);
  EXPECT_EQ(summary.ntfsFileSystems, 2u);
  EXPECT_EQ(summary.notes.size(), 2u) << "the EFI and reserved partitions are skipped";

  struct Case {
    const char* path;   // "#N" for MFT record N
    size_t leastRuns;   // what makes the case the shape it is meant to be
  } dataCases[] = {
      {"/Users/Public/fragmented.bin", 2},
      {"/Compressed/setup.log", 2},          // allocated runs between holes
      {"/Users/Public/report.docx", 2},      // unnamed and named stream
      {"/Users/Public/disk.vhd", 1},         // the holes give nothing
      {"/Windows/System32/tiny.ini", 0},     // resident: no record
      {"/Windows/WinSxS", 1},                // index allocation
      {"/", 1},
      {"#0", 1}, {"#1", 1}, {"#2", 1}, {"#6", 1}, {"#7", 1}, {"#8", 0}, {"#9", 1}, {"#10", 1},
  };
  const uint64_t dataOffset = kDataStart * kSector;
  for (const Case& c : dataCases) {
    SCOPED_TRACE(c.path);
    const NtfsFileRuns file = NtfsinfoRuns(data.Path(), c.path);
    EXPECT_GE(file.runs.size(), c.leastRuns);
    EXPECT_EQ(Sorted(RecordsOf(map, file.record)),
              Sorted(NtfsRunsAsExtents(file, 4096, dataOffset, 0)));
  }
  // The sparse file's one allocated run holds the 8 KiB written at 1 MiB.
  const NtfsFileRuns sparse = NtfsinfoRuns(data.Path(), "/Users/Public/disk.vhd");
  ASSERT_EQ(sparse.runs.size(), 1u);
  EXPECT_EQ(sparse.runs[0].length * 4096, 8192u);

  const struct {
    const char* path;
    size_t leastRuns;
  } recoveryCases[] = {{"/Winre.wim", 200}, {"/", 1}, {"#0", 1}};
  for (const auto& c : recoveryCases) {
    SCOPED_TRACE(c.path);
    const NtfsFileRuns file = NtfsinfoRuns(recovery.Path(), c.path);
    EXPECT_GE(file.runs.size(), c.leastRuns);
    EXPECT_EQ(Sorted(RecordsOf(map, kTagPerFileSystem + file.record)),
              Sorted(NtfsRunsAsExtents(file, 2048, kRecoveryStart * kSector, kTagPerFileSystem)));
  }

  // The data partition's block device, an NTFS volume filling a disk
  // without a table: the same runs, in offsets from the volume's start;
  // $Boot's run at offset 0 is recorded from byte 1.
  {
    std::vector<DiskExtent> fromDevice;
    ExtentsScanSummary deviceSummary;
    ASSERT_TRUE(ScanDiskExtents(data.Path(), &fromDevice, &deviceSummary, &error)) << error;
    EXPECT_EQ(deviceSummary.diskKind, "raw");
    std::vector<DiskExtent> expected;
    for (const DiskExtent& e : map) {
      if (e.tag >= kTagPerFileSystem) continue;
      DiskExtent moved{e.start - dataOffset, e.length, e.tag};
      if (moved.start == 0) moved = DiskExtent{1, moved.length - 1, moved.tag};
      expected.push_back(moved);
    }
    EXPECT_EQ(Sorted(fromDevice), Sorted(expected));
    ASSERT_FALSE(deviceSummary.notes.empty());
    EXPECT_NE(deviceSummary.notes.back().find("recorded from offset 1"), std::string::npos);
  }

  // The same disk as a VMDK gives the same map.
  ASSERT_NO_FATAL_FAILURE(ConvertToVmdk(disk_, scratch_ / "windows.vmdk", "monolithicSparse"));
  std::vector<DiskExtent> fromVmdk;
  ASSERT_TRUE(ScanDiskExtents(scratch_ / "windows.vmdk", &fromVmdk, nullptr, &error)) << error;
  EXPECT_EQ(fromVmdk, map);
}

// Marks the volume on device dirty through libntfs-3g (disk is not used).
void MarkDirty(const std::string& device, const std::string&) {
  ntfs_volume* volume = ntfs_mount(device.c_str(), static_cast<ntfs_mount_flags>(0));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(ntfs_volume_write_flags(volume, volume->flags | VOLUME_IS_DIRTY), 0);
  EXPECT_EQ(ntfs_umount(volume, FALSE), 0);
}

// Zeroes the first cluster of the MFT of the data partition of disk, in the
// image itself, so that libntfs-3g refuses the volume.
void DamageMft(const std::string& device, const std::string& disk) {
  const NtfsFileRuns mft = NtfsinfoRuns(device, "#0");
  ASSERT_FALSE(mft.runs.empty());
  std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(kDataStart * kSector + mft.runs[0].lcn * 4096));
  const std::string zeros(4096, '\0');
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  ASSERT_TRUE(out.good());
}

TEST_F(NtfsScanTest, RefusesDirtyAndDamagedVolumesLeavingTheMap) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& device, const std::string& disk);
    const char* expected;  // part of the message
  } cases[] = {
      {"dirty", MarkDirty, "dirty bit is set"},
      {"damaged MFT", DamageMft, "libntfs-3g refused it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LoopDevice data(disk_, kDataStart * kSector, kDataSectors * kSector);
      ASSERT_FALSE(data.Path().empty());
      ASSERT_NO_FATAL_FAILURE(MakeNtfs(data.Path(), kDataStart, 4096));
      ASSERT_NO_FATAL_FAILURE(c.spoil(data.Path(), disk_));
    }
    const std::string map = scratch_ / "kept.map";
    WriteFileBytes(map, "previous map");
    std::string error;
    EXPECT_FALSE(WriteExtentsMap(disk_, map, &error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_NE(error.find("NTFS file system of partition 3"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(ReadFileBytes(map), "previous map");
#ifdef GM_CLI
    // The command says the same in one line and exits with 1.
    std::string output;
    EXPECT_EQ(RunTool({GM_CLI, "extents", disk_, "-o", map}, &output), 1);
    EXPECT_EQ(output, "grainmere: " + error + "\n");
    EXPECT_EQ(ReadFileBytes(map), "previous map");
#endif
  }
}

// The NTFS volume of image with the initialized size of the $MFT's
// $BITMAP attribute set to bitmapBytes, in its record and in that record's
// mirror alike.
std::string WithMftBitmapSize(const std::string& image, int64_t bitmapBytes) {
  std::string bytes = image;
  auto* disk = reinterpret_cast<unsigned char*>(&bytes[0]);
  const uint64_t clusterBytes = uint64_t{ReadUint16LE(disk + 0x0b)} * disk[0x0d];
  const uint64_t mft = ReadUint64LE(disk + 0x30) * clusterBytes;
  const uint64_t mirror = ReadUint64LE(disk + 0x38) * clusterBytes;
  EXPECT_EQ(bytes.compare(mft, 4, "FILE"), 0);
  uint64_t attribute = mft + ReadUint16LE(disk + mft + 0x14);
  while (ReadUint32LE(disk + attribute) != 0xb0) {
    EXPECT_NE(ReadUint32LE(disk + attribute), 0xffffffffu) << "no $BITMAP in record 0";
    if (ReadUint32LE(disk + attribute) == 0xffffffffu) return image;
    attribute += ReadUint32LE(disk + attribute + 4);
  }
  EXPECT_EQ(disk[attribute + 8], 1) << "$BITMAP is non-resident";
  // The field must not hold a sector's last two bytes, which the record's
  // update sequence replaces.
  EXPECT_LT((attribute + 0x38 - mft) % 512, 502u);
  WriteUint64LE(disk + attribute + 0x38, static_cast<uint64_t>(bitmapBytes));
  bytes.replace(mirror, 1024, bytes, mft, 1024);
  return bytes;
}

TEST(NtfsScan, TheMftBitmapSizeOfADamagedRecordIsCheckedBeforeUse) {
  // Made by mkntfs in a plain file: neither root nor FUSE is needed.
  if (FindTool("mkntfs").empty()) GTEST_SKIP() << "mkntfs not installed";
  ScratchDir scratch;
  const std::string made = scratch / "made.raw";
  std::filesystem::resize_file((WriteFileBytes(made, ""), made), 8 << 20);
  std::string output;
  ASSERT_EQ(RunTool({FindTool("mkntfs"), "-F", "-Q", "-q", "-c", "4096", made}, &output), 0)
      << output;
  std::vector<DiskExtent> intact;
  std::string error;
  ASSERT_TRUE(ScanDiskExtents(made, &intact, nullptr, &error)) << error;
  const std::string image = ReadFileBytes(made);

  const struct {
    int64_t bitmapBytes;
    const char* expected;  // part of the message, or null when the map is the intact one
  } cases[] = {
      {-16, "the MFT's record is damaged: it gives the MFT"},
      {int64_t{1} << 62, nullptr},  // only the bytes the records need are read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitmapBytes);
    const std::string disk = scratch / "damaged.raw";
    WriteFileBytes(disk, WithMftBitmapSize(image, c.bitmapBytes));
    std::vector<DiskExtent> map;
    const bool scanned = ScanDiskExtents(disk, &map, nullptr, &error);
    if (c.expected == nullptr) {
      EXPECT_TRUE(scanned) << error;
      EXPECT_EQ(map, intact);
    } else {
      EXPECT_FALSE(scanned);
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace scan
}  // namespace grainmere
