// The scanner on LVM2 disks: physical volumes made with pvcreate,
// vgcreate and lvcreate on loop devices (metadata only, so no
// device-mapper is needed), each logical volume's file system made by
// mke2fs or mkntfs as an image and written at the offsets lvs reports,
// against debugfs and ntfsinfo; and the metadata parser on the volume
// kinds the tools cannot make without device-mapper. The disk tests need
// root and loop devices and are skipped without them.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

#include "protocol/little_endian.h"
#include "scan/extents_scan.h"
#include "platform/host/external_tool.h"
#include "scan/logical_volume_source.h"
#include "scan/lvm_metadata.h"
#include "scan/lvm_physical_volume.h"
#include "tests/scan/guest_disk_tools.h"
#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace scan {
using grainmere_host::FindTool;
using grainmere_host::RunTool;
namespace {

using test_support::ConvertToVmdk;
using test_support::DebugfsExtents;
using test_support::FileSystemPaths;
using test_support::LoopDevice;
using test_support::LvmStretch;
using test_support::LvmVolumeStretches;
using test_support::MakeFileSystem;
using test_support::MemoryDisk;
using test_support::NtfsinfoRuns;
using test_support::NtfsRunsAsExtents;
using test_support::PseudoRandomBytes;
using test_support::RunLvm;
using test_support::ScratchDir;
using test_support::WriteFileBytes;
using test_support::WritePartitionTable;

constexpr uint64_t kSector = 512;
// A tag carries the file system's number in its high 32 bits and the file's own number in the low
// 32, for NTFS the MFT record number. Record 5 of file system 3 has the tag 3 * 2^32 + 5: dividing
// by this constant gives 3 back, and the remainder is 5.
constexpr uint64_t kTagPerFileSystem = uint64_t{1} << 32;

// Puts extents in one order, so that a map and a list built from another tool's output can be
// compared with ==. The tag decides between extents with the same start; length takes no part in
// the order.
std::vector<DiskExtent> Sorted(std::vector<DiskExtent> extents) {
  std::sort(extents.begin(), extents.end(), [](const DiskExtent& a, const DiskExtent& b) {
    return a.start != b.start ? a.start < b.start : a.tag < b.tag;
  });
  return extents;
}

// The records of the map whose tags belong to file system k.
std::vector<DiskExtent> FileSystemRecords(const std::vector<DiskExtent>& map, uint64_t k) {
  std::vector<DiskExtent> found;
  std::copy_if(map.begin(), map.end(), std::back_inserter(found), [k](const DiskExtent& e) {
    return e.tag / kTagPerFileSystem == k;
  });
  return Sorted(found);
}

// Extents in volume offsets, taken to disk offsets through the stretches
// lvs reported; pvStart gives each physical volume's disk offset.
std::vector<DiskExtent> OnDisk(const std::vector<DiskExtent>& extents,
                               const std::vector<LvmStretch>& stretches,
                               const std::map<std::string, uint64_t>& pvStart) {
  // Intersects each extent with each stretch, as half-open ranges, and keeps one output extent per
  // overlap. If stretches cover volume bytes [0, 4 MiB) and [4 MiB, 10 MiB), an extent over [3
  // MiB, 5 MiB) becomes two of 1 MiB, both with its tag. Neighbouring pieces are not joined, so
  // the expected list is cut at stretch borders even where the disk offsets happen to meet. Bytes
  // that no stretch covers give nothing.
  std::vector<DiskExtent> out;
  for (const DiskExtent& extent : extents) {
    for (const LvmStretch& s : stretches) {
      const uint64_t from = std::max(extent.start, s.volumeOffset);
      const uint64_t to = std::min(extent.start + extent.length, s.volumeOffset + s.length);
      // Ranges that only touch have from == to and must not yield an empty extent.
      if (from >= to) continue;
      // pvOffset is counted from the start of the physical volume, so the volume's own place on
      // the disk is added first, then the distance into the stretch. at() throws for a path
      // missing from pvStart instead of quietly using offset 0.
      out.push_back(DiskExtent{pvStart.at(s.pvPath) + s.pvOffset + (from - s.volumeOffset),
                               to - from, extent.tag});
    }
  }
  return Sorted(out);
}

// Writes the image file into disk at the stretches of its volume.
void WriteVolume(const std::string& image, const std::string& disk,
                 const std::vector<LvmStretch>& stretches,
                 const std::map<std::string, uint64_t>& pvStart) {
  std::ifstream in(image, std::ios::binary);
  // Opening for both reading and writing keeps the disk's contents; opening for output alone would
  // truncate the image and lose the partition table and LVM metadata.
  std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
  for (const LvmStretch& s : stretches) {
    std::string bytes(s.length, '\0');
    in.seekg(static_cast<std::streamoff>(s.volumeOffset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The image must reach the end of the last stretch, so it has to be made at least as large as
    // its volume. A fatal failure returns only from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(static_cast<uint64_t>(in.gcount()), s.length) << image;
    out.seekp(static_cast<std::streamoff>(pvStart.at(s.pvPath) + s.pvOffset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(out.good()) << disk;
}

// Makes three files from the seeds seed, seed + 1 and seed + 2. Callers keep their seeds at least
// three apart (1, 10, 20, 30), so no two trees are filled from the same seed. The 900000-byte file
// takes 879 blocks of 1 KiB or 220 of 4 KiB.
void MakeTree(const std::string& folder, uint32_t seed) {
  std::filesystem::create_directories(folder + "/etc");
  std::filesystem::create_directories(folder + "/var/lib");
  WriteFileBytes(folder + "/etc/hosts", PseudoRandomBytes(300, seed));
  WriteFileBytes(folder + "/var/lib/data.bin", PseudoRandomBytes(900000, seed + 1));
  WriteFileBytes(folder + "/var/lib/small.bin", PseudoRandomBytes(9000, seed + 2));
}

class LvmScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why =
        test_support::WhyNoLoopDevices({"losetup", "pvcreate", "vgcreate", "lvcreate", "mkntfs"});
    // Skipping in SetUp also keeps the test body from running, so the bodies may rely on the tools
    // and on group_ being set.
    if (!why.empty()) GTEST_SKIP() << why;
    // Volume group names are shared by the whole host, so the process id keeps test processes
    // running side by side from using the same one.
    group_ = "gmtest" + std::to_string(::getpid());
  }

  // Being a fixture member, it outlives the loop devices declared inside a test body, so their
  // backing files are still there when they are detached.
  ScratchDir scratch_;
  std::string group_;
};

TEST_F(LvmScanTest, LinearVolumesAreMappedAtTheirDiskOffsets) {
  // A plain ext4 partition and two physical volumes of one group.
  const std::string disk = scratch_ / "linux.raw";
  // resize_file needs an existing file, so the comma expression creates an empty one before it is
  // grown.
  std::filesystem::resize_file((WriteFileBytes(disk, ""), disk), 128 << 20);
  // In sectors, each partition starts where the one before ends: 2048 + 16384 = 18432 and 18432 +
  // 98304 = 116736. The last ends at 215040, inside the 262144 sectors of the 128 MiB disk. The
  // first is 8 MiB, the size of the file system copied into it, and each physical volume is 48
  // MiB.
  const uint64_t p1 = 2048, p2 = 18432, p3 = 116736, pvSectors = 98304;
  ASSERT_NO_FATAL_FAILURE(WritePartitionTable(
      disk, "dos", {{1, p1, 16384, 0x83}, {2, p2, pvSectors, 0x8e}, {3, p3, pvSectors, 0x8e}}));
  MakeTree(scratch_ / "boot", 1);
  ASSERT_NO_FATAL_FAILURE(
      MakeFileSystem({"ext4", 1024, "", "8M"}, scratch_ / "boot", scratch_ / "boot.img"));
  test_support::CopyInto(scratch_ / "boot.img", disk, p1 * kSector);

  std::map<std::string, uint64_t> pvStart;
  std::map<std::string, std::vector<LvmStretch>> stretches;
  {
    // The loop devices live only in this block. Their destructors flush and detach them before the
    // image file is written and scanned directly, so the metadata the LVM tools wrote is in the
    // file by then.
    LoopDevice first(disk, p2 * kSector, pvSectors * kSector);
    LoopDevice second(disk, p3 * kSector, pvSectors * kSector);
    ASSERT_FALSE(first.Path().empty());
    ASSERT_FALSE(second.Path().empty());
    // lvs names physical volumes by device path, so the loop paths are the keys that lead back to
    // disk offsets after the devices are gone.
    pvStart[first.Path()] = p2 * kSector;
    pvStart[second.Path()] = p3 * kSector;
    RunLvm({"pvcreate", "-ff", "-y", first.Path(), second.Path()});
    RunLvm({"vgcreate", "-s", "1M", group_, first.Path(), second.Path()});
    // root on the first volume; home in two segments on both, with a
    // volume without a file system in between; a striped one; an NTFS one.
    RunLvm({"lvcreate", "-an", "-Zn", "-y", "-L", "12M", "-n", "root", group_, first.Path()});
    // The order of these commands makes the layout. With swap placed right after home's 4 MiB on
    // the second volume, and the extension sent to the first, home gets 4 MiB on one and 6 MiB on
    // the other. Its image must therefore be 10 MiB. Here -an leaves a new volume inactive and -Zn
    // skips zeroing its start, which would need an active device.
    RunLvm({"lvcreate", "-an", "-Zn", "-y", "-L", "4M", "-n", "home", group_, second.Path()});
    RunLvm({"lvcreate", "-an", "-Zn", "-y", "-L", "2M", "-n", "swap", group_, second.Path()});
    RunLvm({"lvextend", "-y", "-L", "+6M", group_ + "/home", first.Path()});
    RunLvm({"lvcreate", "-an", "-Zn", "-y", "-i", "2", "-L", "4M", "-n", "striped", group_});
    RunLvm({"lvcreate", "-an", "-Zn", "-y", "-L", "8M", "-n", "data", group_, second.Path()});
    // The stretches must be read while the loop devices are attached. swap and striped are left
    // out because no file system is written to them.
    for (const char* volume : {"root", "home", "data"}) {
      stretches[volume] = LvmVolumeStretches(group_, volume);
    }
    // Guards the shape the test depends on: without two segments on different physical volumes,
    // home would not exercise the crossing from one to the other.
    ASSERT_EQ(stretches["home"].size(), 2u);
    ASSERT_NE(stretches["home"][0].pvPath, stretches["home"][1].pvPath);
  }

  // The volumes' file systems, made as images and laid down where lvs
  // says their extents are.
  MakeTree(scratch_ / "root", 10);
  MakeTree(scratch_ / "home", 20);
  ASSERT_NO_FATAL_FAILURE(
      MakeFileSystem({"ext4", 4096, "", "12M"}, scratch_ / "root", scratch_ / "root.img"));
  ASSERT_NO_FATAL_FAILURE(
      MakeFileSystem({"ext4", 4096, "", "10M"}, scratch_ / "home", scratch_ / "home.img"));
  // mkntfs formats the file at the size it finds, so it is first grown to the 8 MiB of the data
  // volume; -F lets it work on something that is not a block device.
  std::filesystem::resize_file((WriteFileBytes(scratch_ / "data.img", ""), scratch_ / "data.img"),
                               8 << 20);
  std::string output;
  ASSERT_EQ(RunTool({FindTool("mkntfs"), "-Q", "-F", "-q", scratch_ / "data.img"}, &output), 0)
      << output;
  for (const char* volume : {"root", "home", "data"}) {
    ASSERT_NO_FATAL_FAILURE(WriteVolume(scratch_ / (std::string(volume) + ".img"), disk,
                                        stretches[volume], pvStart));
  }

  std::vector<DiskExtent> map;
  ExtentsScanSummary summary;
  std::string error;
  ASSERT_TRUE(ScanDiskExtents(disk, &map, &summary, &error)) << error;
  // Four file systems: the plain partition and the volumes root, home and data. Only the last
  // three count as logical volumes.
  EXPECT_EQ(summary.fileSystems, 4u);
  EXPECT_EQ(summary.logicalVolumes, 3u);
  std::string notes;
  for (const std::string& note : summary.notes) notes += note + "\n";
  EXPECT_NE(notes.find("logical volume " + group_ + "/striped: striped, skipped"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find(group_ + "/swap: no ext2/ext3/ext4 or NTFS file system, skipped"),
            std::string::npos)
      << notes;

  // Numbers go only to file systems that are mapped: boot is 0, root 1, home 2 and data 3, with
  // none used up by swap or striped. This partition is contiguous, so its disk offset can be given
  // directly as the base.
  EXPECT_EQ(FileSystemRecords(map, 0),
            Sorted(DebugfsExtents(scratch_ / "boot.img", FileSystemPaths(scratch_ / "boot"), 1024,
                                  p1 * kSector, 0)));
  const struct {
    const char* volume;
    uint64_t k;
  } extVolumes[] = {{"root", 1}, {"home", 2}};
  for (const auto& v : extVolumes) {
    SCOPED_TRACE(v.volume);
    const std::string image = scratch_ / (std::string(v.volume) + ".img");
    // Base 0 keeps these extents in volume offsets. A volume may lie in several places, so no
    // single base would do, and OnDisk translates them piece by piece.
    const std::vector<DiskExtent> inVolume = DebugfsExtents(
        image, FileSystemPaths(scratch_ / v.volume), 4096, 0, v.k * kTagPerFileSystem);
    EXPECT_EQ(FileSystemRecords(map, v.k), OnDisk(inVolume, stretches[v.volume], pvStart));
  }
  {
    // The NTFS volume's MFT and root folder.
    std::vector<DiskExtent> expected;
    for (const char* path : {"#0", "/"}) {
      const std::vector<DiskExtent> runs = NtfsRunsAsExtents(
          NtfsinfoRuns(scratch_ / "data.img", path), 4096, 0, 3 * kTagPerFileSystem);
      expected.insert(expected.end(), runs.begin(), runs.end());
    }
    const std::vector<DiskExtent> mapped = FileSystemRecords(map, 3);
    // Only two of the volume's files are looked up, so this checks that their extents are present,
    // not that the lists are equal.
    for (const DiskExtent& extent : OnDisk(expected, stretches["data"], pvStart)) {
      EXPECT_NE(std::find(mapped.begin(), mapped.end(), extent), mapped.end())
          << extent.start << "+" << extent.length;
    }
  }

  // The same disk as a VMDK gives the same map.
  ASSERT_NO_FATAL_FAILURE(ConvertToVmdk(disk, scratch_ / "linux.vmdk", "monolithicSparse"));
  {
    std::vector<DiskExtent> fromVmdk;
    ASSERT_TRUE(ScanDiskExtents(scratch_ / "linux.vmdk", &fromVmdk, nullptr, &error)) << error;
    // Compared without sorting: the order of the records has to agree too.
    EXPECT_EQ(fromVmdk, map);
  }

  // With the second PV's label gone (as when it lies on another disk), the
  // volumes that use it are skipped with a note and root is still mapped.
  {
    // This destroys part of the disk, so it must come after the checks that need it whole. LVM
    // looks for a label in the first four sectors of a device, hence 4 * 512 = 2048 bytes of
    // zeros. The group's metadata is also kept on the first physical volume, so the names home and
    // data can still appear in the notes.
    std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(p3 * kSector));
    const std::string zeros(4 * kSector, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(out.good());
  }
  std::vector<DiskExtent> partial;
  ExtentsScanSummary partialSummary;
  ASSERT_TRUE(ScanDiskExtents(disk, &partial, &partialSummary, &error)) << error;
  EXPECT_EQ(partialSummary.logicalVolumes, 1u);
  notes.clear();
  for (const std::string& note : partialSummary.notes) notes += note + "\n";
  for (const char* volume : {"/home", "/data"}) {
    EXPECT_NE(notes.find(group_ + volume + ": it lies partly on a physical volume that is not on "
                                           "this disk, skipped"),
              std::string::npos)
        << notes;
  }
  // root is still file system 1, because the boot partition before it is still number 0.
  EXPECT_EQ(FileSystemRecords(partial, 1),
            OnDisk(DebugfsExtents(scratch_ / "root.img", FileSystemPaths(scratch_ / "root"), 4096,
                                  0, kTagPerFileSystem),
                   stretches["root"], pvStart));
}

TEST_F(LvmScanTest, WholeDiskPhysicalVolumeWithWrappedMetadata) {
  const std::string disk = scratch_ / "whole.raw";
  std::filesystem::resize_file((WriteFileBytes(disk, ""), disk), 32 << 20);
  std::map<std::string, uint64_t> pvStart;
  std::vector<LvmStretch> stretches;
  {
    // The physical volume starts at byte 0 with no partition table before it, so offsets on it are
    // disk offsets.
    LoopDevice device(disk, 0, 32 << 20);
    ASSERT_FALSE(device.Path().empty());
    pvStart[device.Path()] = 0;
    // Two small metadata areas (one at each end), and enough volumes made
    // before root that the newest text wraps round the end of its ring.
    RunLvm({"pvcreate", "-ff", "-y", "--metadatasize", "32k", "--dataalignment", "4k",
            "--pvmetadatacopies", "2", device.Path()});
    RunLvm({"vgcreate", "-s", "1M", group_, device.Path()});
    // Each command that changes the group writes its whole text again, and the text grows with
    // each volume. The number of volumes and the 32k area size belong together: changing either
    // can move the newest text away from the end of the ring. The sizes also have to fit, and 11 +
    // 16 = 27 MiB do on a 32 MiB disk.
    for (int i = 0; i < 11; ++i) {
      RunLvm({"lvcreate", "-an", "-Zn", "-y", "-L", "1M", "-n", "empty" + std::to_string(i),
              group_});
    }
    RunLvm({"lvcreate", "-an", "-Zn", "-y", "-L", "16M", "-n", "root", group_});
    stretches = LvmVolumeStretches(group_, "root");
  }
  MakeTree(scratch_ / "root", 30);
  ASSERT_NO_FATAL_FAILURE(
      MakeFileSystem({"ext4", 4096, "", "16M"}, scratch_ / "root", scratch_ / "root.img"));
  ASSERT_NO_FATAL_FAILURE(WriteVolume(scratch_ / "root.img", disk, stretches, pvStart));

  std::vector<DiskExtent> map;
  ExtentsScanSummary summary;
  std::string error;
  ASSERT_TRUE(ScanDiskExtents(disk, &map, &summary, &error)) << error;
  EXPECT_EQ(summary.logicalVolumes, 1u);
  EXPECT_EQ(summary.notes.size(), 1u + 11u) << "the PV, and each empty volume skipped";
  // root holds the only file system here, so its number is 0 and the entire map can be compared
  // without picking out records by tag.
  EXPECT_EQ(Sorted(map), OnDisk(DebugfsExtents(scratch_ / "root.img",
                                               FileSystemPaths(scratch_ / "root"), 4096, 0, 0),
                                stretches, pvStart));
}

// A physical volume of `size` bytes written byte by byte: its label in
// sector 1 lists `areas` metadata areas, all the bytes [4096, 4096 +
// areaBytes); the area's header lists `texts` texts, each the `textBytes`
// bytes right after it, which start with `text`.
std::string PhysicalVolumeBytes(uint64_t size, int areas, uint64_t areaBytes, int texts,
                                uint64_t textBytes, const std::string& text) {
  // The areas start past sector 1, clear of the label. With the sizes used below, an area covers
  // [4096, 208896) and its longest text [4608, 188928), both within the 262144 bytes of the
  // volume.
  constexpr uint64_t kAreaAt = 4096;
  std::string bytes(size, '\0');
  unsigned char* pv = reinterpret_cast<unsigned char*>(bytes.data());
  unsigned char* label = pv + kSector;
  std::memcpy(label, "LABELONE", 8);
  WriteUint32LE(label + 20, 32);  // the header's offset in the sector
  std::memcpy(label + 24, "LVM2 001", 8);
  unsigned char* header = label + 32;
  std::memset(header, 'U', 32);
  WriteUint64LE(header + 32, size);
  unsigned char* list = header + 40 + 16;  // past the data areas' empty list
  // The entries start at byte 600 of the volume (512 + 32 + 56) and take 16 bytes each. With 25 of
  // them the list ends at 1000, and the zero entry that closes it ends at 1016, still inside
  // sector 1, which ends at 1024. One more area would push the closing entry over that edge.
  for (int i = 0; i < areas; ++i, list += 16) {
    WriteUint64LE(list, kAreaAt);
    WriteUint64LE(list + 8, areaBytes);
  }
  unsigned char* area = pv + kAreaAt;
  std::memcpy(area + 4, " LVM2 x[5A%r0N*>", 16);
  // Entries are 24 bytes each from byte 40 of the area, so 19 end at 40 + 456 = 496. A twentieth
  // would run to 520, into the text that starts at 512. Each entry gives the same offset, relative
  // to the area, so a few stored bytes stand for many texts.
  for (int i = 0; i < texts; ++i) {
    WriteUint64LE(area + 40 + 24 * i, kSector);
    WriteUint64LE(area + 40 + 24 * i + 8, textBytes);
  }
  // Replaces as many bytes as it writes, so the volume keeps its size; the rest of textBytes stays
  // zero.
  bytes.replace(kAreaAt + kSector, text.size(), text);
  return bytes;
}

TEST(LvmPhysicalVolume, ReadsTheTextsOfItsAreasUpToALimit) {
  // These 24 bytes are expected back even though the entries declare 1024, so the probe has to
  // leave off the zero padding.
  const std::string text = "vg0 {\nextent_size = 8\n}\n";
  const struct {
    const char* what;
    int areas;
    int texts;
    uint64_t textBytes;
    std::vector<std::string> found;  // none when the volume is unreadable
  } cases[] = {
      {"one area, one text", 1, 1, 1024, {text}},
      {"two areas, two texts each", 2, 2, 1024, {text, text, text, text}},
      // 475 texts of 180 KiB each, all the same bytes: more than 64 MiB.
      {"texts past the limit", 25, 19, 180 << 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For the last case the declared texts add up to 475 * 184320 = 87552000 bytes, although the
    // disk holds only 256 KiB. The running sum passes 67108864 at the 365th text, so the limit has
    // to work on the total over the areas: one area's 19 texts come to about 3.3 MiB.
    MemoryDisk disk(PhysicalVolumeBytes(256 << 10, c.areas, 200 << 10, c.texts, c.textBytes, text));
    FoundPhysicalVolume found;
    std::string error;
    const PhysicalVolumeProbe probe = ProbePhysicalVolume(disk, 0, disk.Size(), &found, &error);
    if (c.found.empty()) {
      EXPECT_EQ(probe, PhysicalVolumeProbe::kUnreadable);
      EXPECT_NE(error.find("past 67108864 bytes"), std::string::npos) << error;
      // A refused volume must not hand back the texts read before the limit was met.
      EXPECT_TRUE(found.metadataTexts.empty());
    } else {
      ASSERT_EQ(probe, PhysicalVolumeProbe::kFound) << error;
      EXPECT_EQ(found.uuid, std::string(32, 'U'));
      // Two areas with two texts each give four copies: equal texts are not merged at this stage.
      EXPECT_EQ(found.metadataTexts, c.found);
    }
  }
}

TEST(LogicalVolumeSource, ReadsAndExtentsFollowThePieces) {
  // Volume [0, 100) is disk [300, 400), volume [100, 150) is disk [50, 100).
  const std::vector<VolumePiece> pieces = {{0, 300, 100}, {100, 50, 50}};
  std::string bytes(500, '\0');
  // The values repeat only after 251 bytes, so a read that ran on past disk byte 400 would return
  // 149 and up where the second piece holds 50 and up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  MemoryDisk disk(bytes);
  // The source works on a disk it does not own, so disk is declared first and outlives it.
  std::unique_ptr<DiskSource> volume = NewLogicalVolumeSource(&disk, pieces);
  EXPECT_EQ(volume->Size(), 150u);
  std::string read(20, '\0');
  std::string error;
  ASSERT_TRUE(volume->ReadAt(90, read.data(), read.size(), &error)) << error;
  // Volume bytes [90, 110) cross the join at 100: ten come from disk 300 + 90 = 390 and ten from
  // disk 50.
  EXPECT_EQ(read, bytes.substr(390, 10) + bytes.substr(50, 10));
  // [140, 160) runs over the volume's 150 bytes. The read fails as a whole instead of returning
  // the ten bytes that exist.
  EXPECT_FALSE(volume->ReadAt(140, read.data(), read.size(), &error)) << "past the end";
  EXPECT_FALSE(error.empty());

  const struct {
    DiskExtent in;                 // volume offsets
    std::vector<DiskExtent> out;   // disk offsets
  } cases[] = {
      {{10, 20, 7}, {{310, 20, 7}}},
      {{90, 20, 7}, {{390, 10, 7}, {50, 10, 7}}},  // across the join
      {{100, 50, 8}, {{50, 50, 8}}},
      {{140, 30, 9}, {{90, 10, 9}}},               // cut at the volume's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.start);
    std::vector<DiskExtent> out;
    VolumeExtentsToDisk({c.in}, pieces, &out);
    // The output is compared unsorted: the pieces come in volume order, so 390 stands before 50 in
    // the join case. In the last case [140, 170) is cut to [140, 150), which starts at disk 50 +
    // 40 = 90.
    EXPECT_EQ(out, c.out);
  }
}

// Metadata as LVM2 writes it for the kinds it makes only with
// device-mapper: a mirror, a RAID1, a thin pool and a thin volume, a
// snapshot and its origin, next to a linear volume in two segments.
constexpr const char* kMixedMetadata = R"(vg0 {
id = "Abc123-Abcd-Abcd-Abcd-Abcd-Abcd-Abc123"
seqno = 12
format = "lvm2" # informational
status = ["RESIZEABLE", "READ", "WRITE"]
flags = []
extent_size = 8192		# 4 Megabytes
max_lv = 0
max_pv = 0
metadata_copies = 0

physical_volumes {

pv0 {
id = "PvUuid-0000-1111-2222-3333-4444-555555"
device = "/dev/sda2"	# Hint only
status = ["ALLOCATABLE"]
flags = []
dev_size = 41940992	# 19.999 Gigabytes
pe_start = 2048
pe_count = 5119	# 19.9961 Gigabytes
}
}

logical_volumes {

root {
id = "LvUuid-aaaa-bbbb-cccc-dddd-eeee-ffffff"
status = ["READ", "WRITE", "VISIBLE"]
flags = []
creation_time = 1700000000	# 2023-11-14 22:13:20 +0000
creation_host = "guest"
segment_count = 2

segment1 {
start_extent = 0
extent_count = 10	# 40 Megabytes

type = "striped"
stripe_count = 1	# linear

stripes = [
"pv0", 0
]
}
segment2 {
start_extent = 10
extent_count = 5

type = "striped"
stripe_count = 1	# linear

stripes = [
"pv0", 40
]
}
}

mirrored {
status = ["READ", "WRITE", "VISIBLE"]
segment_count = 1
segment1 {
start_extent = 0
extent_count = 4
type = "mirror"
mirror_count = 2
mirror_log = "mirrored_mlog"
region_size = 1024
mirrors = [
"mirrored_mimage_0", 0,
"mirrored_mimage_1", 0
]
}
}

mirrored_mimage_0 {
status = ["READ", "WRITE"]
segment_count = 1
segment1 {
start_extent = 0
extent_count = 4
type = "striped"
stripe_count = 1
stripes = [
"pv0", 20
]
}
}

r1 {
status = ["READ", "WRITE", "VISIBLE"]
segment_count = 1
segment1 {
start_extent = 0
extent_count = 4
type = "raid1"
device_count = 2
region_size = 4096
raids = [
"r1_rmeta_0", "r1_rimage_0",
"r1_rmeta_1", "r1_rimage_1"
]
}
}

pool {
status = ["READ", "WRITE", "VISIBLE"]
segment_count = 1
segment1 {
start_extent = 0
extent_count = 4
type = "thin-pool"
metadata = "pool_tmeta"
pool = "pool_tdata"
transaction_id = 1
chunk_size = 128
discards = "passdown"
zero_new_blocks = 1
}
}

thin {
status = ["READ", "WRITE", "VISIBLE"]
segment_count = 1
segment1 {
start_extent = 0
extent_count = 8
type = "thin"
thin_pool = "pool"
transaction_id = 0
device_id = 1
}
}

snap {
status = ["READ", "VISIBLE"]
segment_count = 1
segment1 {
start_extent = 0
extent_count = 2
type = "striped"
stripe_count = 1
stripes = [
"pv0", 60
]
}
}

snapshot0 {
status = ["READ"]
segment_count = 1
segment1 {
start_extent = 0
extent_count = 15
type = "snapshot"
chunk_size = 8
origin = "root"
cow_store = "snap"
}
}
}

}
# Generated by LVM2 version 2.03.16(2) (2022-05-18): Thu Dec 24 03:00:00 2026

contents = "Text Format Volume"
version = 1

description = ""

creation_host = "guest"	# Linux guest 6.1.0 #1 SMP x86_64
creation_time = 1700000000	# Tue Nov 14 22:13:20 2023

)";

TEST(LvmMetadata, ParsesVolumesAndNamesWhatIsNotLinear) {
  LvmVolumeGroup group;
  std::string error;
  ASSERT_TRUE(ParseLvmMetadata(kMixedMetadata, &group, &error)) << error;
  EXPECT_EQ(group.name, "vg0");
  EXPECT_EQ(group.seqno, 12u);
  EXPECT_EQ(group.extentSectors, 8192u);
  ASSERT_EQ(group.physicalVolumes.size(), 1u);
  // The text writes the UUID with hyphens, while the label on the disk holds 32 plain characters.
  // The parser drops the hyphens, so the two forms can be matched.
  EXPECT_EQ(group.physicalVolumes[0].uuid, "PvUuid00001111222233334444555555");
  EXPECT_EQ(group.physicalVolumes[0].peStartSector, 2048u);

  struct Case {
    const char* volume;
    bool visible;
    const char* kind;  // UnmappedVolumeKind
  } cases[] = {
      {"root", true, ""},
      {"mirrored", true, "mirrored (mirror)"},
      {"mirrored_mimage_0", false, ""},
      {"r1", true, "mirrored (raid1)"},
      {"pool", true, "thin (thin-pool)"},
      {"thin", true, "thin (thin)"},
      {"snap", true, "snapshot"},
      {"snapshot0", false, "snapshot"},
  };
  ASSERT_EQ(group.logicalVolumes.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < group.logicalVolumes.size(); ++i) {
    const LvmLogicalVolume& lv = group.logicalVolumes[i];
    SCOPED_TRACE(lv.name);
    EXPECT_EQ(lv.name, cases[i].volume);
    EXPECT_EQ(lv.visible, cases[i].visible);
    EXPECT_EQ(UnmappedVolumeKind(group, lv), cases[i].kind);
  }
  const LvmLogicalVolume& root = group.logicalVolumes[0];
  ASSERT_EQ(root.segments.size(), 2u);
  EXPECT_EQ(root.segments[1].startExtent, 10u);
  EXPECT_EQ(root.segments[1].extentCount, 5u);
  ASSERT_EQ(root.segments[1].stripes.size(), 1u);
  EXPECT_EQ(root.segments[1].stripes[0].pvName, "pv0");
  // Segment 2 places volume extents 10 to 14 at physical extents 40 to 44, so the start within the
  // volume and the start on the physical volume must not be mixed up.
  EXPECT_EQ(root.segments[1].stripes[0].firstExtent, 40u);

  // Damaged text: one line, nothing kept.
  const std::string text = kMixedMetadata;
  const struct {
    const char* name;
    std::string text;
  } damaged[] = {
      {"cut short", text.substr(0, text.size() / 2)},
      {"no extent size", std::string("vg0 {\nid = \"x\"\n}\n")},
      {"unterminated string", std::string("vg0 {\nid = \"x\n}\n")},
      {"stripe list short", std::string("vg0 {\nextent_size = 8\nlogical_volumes {\nlv {\n"
                                        "segment1 {\nstart_extent = 0\nextent_count = 1\n"
                                        "type = \"striped\"\nstripe_count = 2\nstripes = "
                                        "[\"pv0\", 0]\n}\n}\n}\n}\n")},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    // group still holds the eight volumes of the good parse when the first damaged text is read,
    // so a failed parse has to clear what it was given and not just add nothing.
    EXPECT_FALSE(ParseLvmMetadata(c.text, &group, &error));
    EXPECT_TRUE(group.logicalVolumes.empty());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace scan
}  // namespace grainmere
