// The scanner against debugfs, on images made here by mke2fs, debugfs,
// libfdisk and qemu-img: whole-disk file systems of each kind, fragmented
// files, VMDKs, partitioned disks, and disks it must refuse.
#include "scan/extents_scan.h"

#include <filesystem>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

#include "scan/disk_extent.h"
#include "platform/host/external_tool.h"
#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace scan {
using grainmere_host::RunTool;

// Holds the extents scanner to what debugfs says of the same images. The tests build a guest tree,
// turn it into a file system image, wrap that as a VMDK or place it in a partition where needed,
// and compare whole extent lists, so order and tags count as well as offsets. Scan and ScanError
// carry the expected outcome of a scan, success or refusal, and hand back its extents or its
// message. This operator lets a failed comparison print its extents as readable numbers.
std::ostream& operator<<(std::ostream& out, const DiskExtent& extent) {
  return out << "{start " << extent.start << ", length " << extent.length
             << ", tag " << extent.tag << "}";
}

namespace {

using test_support::ConvertToVmdk;
using test_support::CopyInto;
using test_support::DebugfsExtents;
using test_support::DebugfsInodes;
using test_support::FileSystemPaths;
using test_support::FileSystemSpec;
using test_support::MakeFileSystem;
using test_support::ModifyWithDebugfs;
using test_support::PartitionSpec;
using test_support::PseudoRandomBytes;
using test_support::ReadFileBytes;
using test_support::ReadMapFile;
using test_support::ScratchDir;
using test_support::WriteFileBytes;
using test_support::WritePartitionTable;

// Inode numbers are held in 32 bits, so bases this far apart keep tags of different file systems
// from meeting: inode 12 of the second one becomes 4294967296 + 12 = 4294967308.
constexpr uint64_t kTagPerFileSystem = uint64_t{1} << 32;

// A guest tree with the shapes that matter: empty and tiny files, files
// past the direct and the first indirect block ranges, a file with holes,
// nested folders, and a symbolic link long enough to own a block (which
// must not appear in the map).
void MakeGuestTree(const std::string& folder, uint32_t seed) {
  namespace fs = std::filesystem;
  // The callers' folder need not exist yet, as create_directories makes the missing parents too.
  fs::create_directories(folder + "/data");
  fs::create_directories(folder + "/deep/er/nested");
  WriteFileBytes(folder + "/notes.txt", PseudoRandomBytes(100, seed));
  WriteFileBytes(folder + "/empty", "");
  // With 1 KiB blocks this takes 20 blocks, past the 12 that an ext2 inode points to directly, so
  // a single-indirect block is needed.
  WriteFileBytes(folder + "/data/a.bin", PseudoRandomBytes(20000, seed + 1));
  // With 1 KiB blocks this takes 293 blocks, more than the 12 direct and 256 single-indirect ones
  // together (268), so the double-indirect block is used as well.
  WriteFileBytes(folder + "/data/big.bin", PseudoRandomBytes(300000, seed + 2));
  WriteFileBytes(folder + "/deep/er/nested/file", PseudoRandomBytes(5000, seed + 3));
  {
    // Data at 0, 9000 and 60000 of 100000 bytes, zeros (holes) between.
    std::ofstream sparse(folder + "/data/sparse.bin", std::ios::binary);
    for (const long at : {0L, 9000L, 60000L}) {
      sparse.seekp(at);
      sparse.write("data", 4);
    }
    // Seeking past the end does not lengthen a file; only the byte written at 99999 makes it
    // 100000 long.
    sparse.seekp(99999);
    sparse.put('\0');
  }
  // A target shorter than 60 bytes fits in the inode's own block pointers (15 of 4 bytes); 90
  // bytes do not. The target need not exist.
  fs::create_symlink(std::string(90, 'x'), folder + "/data/long-link");
}

// Expects a refusal and returns its message. A refused scan must also leave the extents empty, so
// that no caller can take a partial map for a whole one.
std::string ScanError(const std::string& disk) {
  std::vector<DiskExtent> extents;
  std::string error;
  EXPECT_FALSE(ScanDiskExtents(disk, &extents, nullptr, &error));
  EXPECT_TRUE(extents.empty());
  return error;
}

// Expects success and returns the extents. It uses EXPECT because ASSERT can only be used in
// functions returning void; after a failed scan the caller goes on with whatever the vector holds,
// the failure being recorded already. A null summary means that none is wanted.
std::vector<DiskExtent> Scan(const std::string& disk,
                             ExtentsScanSummary* summary = nullptr) {
  std::vector<DiskExtent> extents;
  std::string error;
  EXPECT_TRUE(ScanDiskExtents(disk, &extents, summary, &error)) << error;
  return extents;
}

// The layouts take different routes from inode to blocks: indirect blocks for ext2 and ext3,
// extents for plain ext4, contents kept in the inode with inline_data, and ext4 with extents
// turned off, which falls back to indirect blocks.
TEST(ExtentsScan, MatchesDebugfsOnEachFileSystemKind) {
  const FileSystemSpec cases[] = {
      {"ext2", 1024, "", "4M"},
      {"ext3", 1024, "", "8M"},
      {"ext4", 4096, "", "8M"},
      {"ext4", 1024, "inline_data", "4M"},
      {"ext4", 2048, "^extent,^64bit,^flex_bg", "4M"},
  };
  for (const FileSystemSpec& layout : cases) {
    SCOPED_TRACE(std::string(layout.type) + " block " + std::to_string(layout.blockSize) +
                 " features '" + layout.features + "'");
    ScratchDir scratch;
    MakeGuestTree(scratch / "tree", 7);
    const std::string image = scratch / "disk.raw";
    ASSERT_NO_FATAL_FAILURE(MakeFileSystem(layout, scratch / "tree", image));
    const std::vector<DiskExtent> expected = DebugfsExtents(
        image, FileSystemPaths(scratch / "tree"), layout.blockSize, 0, 0);
    // Guards the comparison below, which two empty lists would pass.
    ASSERT_FALSE(expected.empty());

    ExtentsScanSummary summary;
    // The file system starts at byte 0 and is the first on the disk, so offsets and tags need no
    // base added: a tag is the bare inode number.
    EXPECT_EQ(Scan(image, &summary), expected);
    EXPECT_EQ(summary.diskKind, "raw");
    EXPECT_EQ(summary.partitionTable, "");
    EXPECT_EQ(summary.fileSystems, 1u);
    EXPECT_EQ(summary.records, expected.size());

    // Paths lead to the tags their extents carry.
    std::vector<std::string> paths = FileSystemPaths(scratch / "tree");
    std::vector<uint32_t> inodes;
    std::string lookUpError;
    ASSERT_TRUE(LookUpPathInodes(image, paths, &inodes, &lookUpError)) << lookUpError;
    // One inode comes back for each path, in the order of the paths.
    EXPECT_EQ(inodes, DebugfsInodes(image, paths));
    // A path that is not there is no error: its place holds 0, which is no valid ext inode number.
    // The vector still holds the earlier answers here, so the check below also shows that they are
    // replaced, not added to.
    ASSERT_TRUE(LookUpPathInodes(image, {"/no/such/file"}, &inodes, &lookUpError));
    EXPECT_EQ(inodes, std::vector<uint32_t>{0});

    // The file holds the same records, 24 bytes each.
    std::string error;
    ASSERT_TRUE(WriteExtentsMap(image, scratch / "disk.map", &error)) << error;
    EXPECT_EQ(ReadMapFile(scratch / "disk.map"), expected);
  }
}

TEST(ExtentsScan, FragmentedAndUnwrittenExtents) {
  // Every other small file removed, then a file written into the holes
  // (more extents than the inode holds, so an extent-tree block), and an
  // unwritten range allocated to one of the survivors.
  ScratchDir scratch;
  const std::string tree = scratch / "tree";
  std::filesystem::create_directories(tree);
  // Each file fills four blocks of 1 KiB, so files laid out one after another leave gaps of four
  // blocks when every other one goes.
  for (int i = 0; i < 20; ++i) {
    WriteFileBytes(tree + "/f" + std::to_string(i),
                   PseudoRandomBytes(4096, static_cast<uint32_t>(i)));
  }
  const std::string image = scratch / "disk.raw";
  ASSERT_NO_FATAL_FAILURE(MakeFileSystem({"ext4", 1024, "", "4M"}, tree, image));
  // 60000 bytes need 59 blocks, more than the 40 that the ten removed files give back, so this
  // file cannot fit in the gaps alone.
  WriteFileBytes(scratch / "big.src", PseudoRandomBytes(60000, 99));
  std::string commands;
  // The list is kept by hand because the image no longer matches the host tree once debugfs has
  // changed it. The root and lost+found are in it since folders own blocks as well.
  std::vector<std::string> paths = {"/", "/lost+found", "/big"};
  for (int i = 0; i < 20; ++i) {
    const std::string name = "/f" + std::to_string(i);
    if (i % 2 == 0) {
      commands += "rm " + name + "\n";
    } else {
      paths.push_back(name);
    }
  }
  commands += "write " + (scratch / "big.src") + " /big\n";
  // The numbers are file blocks, not bytes: the written data of f1 ends at block 3, so the range
  // from 10 to 40 lies beyond it, after a hole.
  commands += "fallocate /f1 10 40\n";
  ASSERT_NO_FATAL_FAILURE(ModifyWithDebugfs(image, commands));

  // Asked for only after the changes, so that it describes the image the scanner reads.
  const std::vector<DiskExtent> expected = DebugfsExtents(image, paths, 1024, 0, 0);
  const std::vector<DiskExtent> scanned = Scan(image);
  EXPECT_EQ(scanned, expected);
  // The inode has room for four extents (60 bytes: a 12-byte header and four entries of 12). More
  // than four shows that the allocator did scatter the file and that the scanner had to follow an
  // extent-tree block.
  const size_t bigExtents = DebugfsExtents(image, {"/big"}, 1024, 0, 0).size();
  EXPECT_GT(bigExtents, 4u) << "more extents than the inode holds";
}

// The raw image's own scan is the expected map here. The two subformats store grains differently,
// streamOptimized compressing them, yet neither may change an offset.
TEST(ExtentsScan, VmdkGivesTheMapOfItsLogicalDisk) {
  ScratchDir scratch;
  MakeGuestTree(scratch / "tree", 11);
  const std::string image = scratch / "disk.raw";
  ASSERT_NO_FATAL_FAILURE(MakeFileSystem({"ext4", 4096, "", "16M"}, scratch / "tree", image));
  const std::vector<DiskExtent> raw = Scan(image);
  ASSERT_FALSE(raw.empty());
  for (const char* subformat : {"monolithicSparse", "streamOptimized"}) {
    SCOPED_TRACE(subformat);
    const std::string vmdk = scratch / (std::string(subformat) + ".vmdk");
    ASSERT_NO_FATAL_FAILURE(ConvertToVmdk(image, vmdk, subformat));
    ExtentsScanSummary summary;
    EXPECT_EQ(Scan(vmdk, &summary), raw);
    EXPECT_EQ(summary.diskKind, "VMDK");
    // The size reported is that of the logical disk, not of the VMDK file, which leaves out unused
    // grains.
    EXPECT_EQ(summary.diskBytes, std::filesystem::file_size(image));
  }
}

TEST(ExtentsScan, VmdkIsReadFromTheFileNamedAndItsFolder) {
  namespace fs = std::filesystem;
  ScratchDir scratch;
  MakeGuestTree(scratch / "tree", 12);
  MakeGuestTree(scratch / "other-tree", 13);
  const std::string image = scratch / "disk.raw";
  const std::string other = scratch / "other.raw";
  ASSERT_NO_FATAL_FAILURE(MakeFileSystem({"ext4", 4096, "", "16M"}, scratch / "tree", image));
  ASSERT_NO_FATAL_FAILURE(
      MakeFileSystem({"ext4", 1024, "", "8M"}, scratch / "other-tree", other));
  const std::vector<DiskExtent> raw = Scan(image);
  // If both disks gave the same map, reading the wrong one would go unseen.
  ASSERT_NE(raw, Scan(other));

  // A monolithic VMDK renamed and moved, beside another disk's VMDK under
  // the name its descriptor still gives: the map is the named file's.
  fs::create_directories(scratch / "moved");
  ASSERT_NO_FATAL_FAILURE(ConvertToVmdk(image, scratch / "guest.vmdk", "monolithicSparse"));
  // Moved away before the other disk takes the name guest.vmdk in the new folder; the descriptor
  // inside is not edited by a rename.
  fs::rename(scratch / "guest.vmdk", scratch / "moved/restored.vmdk");
  ASSERT_NO_FATAL_FAILURE(ConvertToVmdk(other, scratch / "moved/guest.vmdk", "monolithicSparse"));
  EXPECT_EQ(Scan(scratch / "moved/restored.vmdk"), raw);

  // Split and flat VMDKs copied to another folder: their extent files are
  // found beside the descriptor named; one missing is refused.
  for (const char* subformat : {"twoGbMaxExtentSparse", "monolithicFlat"}) {
    SCOPED_TRACE(subformat);
    const std::string made = scratch / (std::string("made-") + subformat);
    const std::string copy = scratch / (std::string("copy-") + subformat);
    fs::create_directories(made);
    ASSERT_NO_FATAL_FAILURE(ConvertToVmdk(image, made + "/split.vmdk", subformat));
    fs::copy(made, copy);
    // With the originals gone, a scan that looked for the extent files where they were made would
    // fail instead of passing by luck.
    fs::remove_all(made);
    EXPECT_EQ(Scan(copy + "/split.vmdk"), raw);

    std::string extentFile;
    // Whatever is not the descriptor is an extent file. Should there be several, the last one
    // listed is taken, as removing any of them makes the disk incomplete.
    for (const auto& entry : fs::directory_iterator(copy)) {
      if (entry.path().filename() != "split.vmdk") extentFile = entry.path().string();
    }
    ASSERT_FALSE(extentFile.empty());
    fs::remove(extentFile);
    // The message must name the full path beside the copied descriptor, which shows where the file
    // was looked for.
    const std::string error = ScanError(copy + "/split.vmdk");
    EXPECT_NE(error.find("its extent file " + extentFile + " is missing"), std::string::npos)
        << error;
  }
}

TEST(ExtentsScan, PartitionedDisksAreReadPartitionByPartition) {
  // Sectors of 512 bytes. The partition without a file system is left
  // zero; file systems after the first add 2^32 per place to their tags.
  struct Layout {
    const char* label;
    uint64_t diskSectors;
    std::vector<PartitionSpec> partitions;
    std::vector<int> withFileSystem;  // partition numbers, in disk order
  };
  // In the gpt layout partition 2 is the empty one. In the dos layout partition 2 is the extended
  // container, running from 10240 to the disk's end (10240 + 55296 = 65536) with the logical
  // partitions 5 to 7 inside; 7 is the empty one, and the container itself must not earn a note.
  const Layout layouts[] = {
      {"gpt", 65536,
       {{1, 2048, 8192, 0}, {2, 10240, 4096, 0}, {3, 16384, 8192, 0}},
       {1, 3}},
      {"dos", 65536,
       {{1, 2048, 8192, 0x83},
        {2, 10240, 55296, 0x05},
        {5, 12288, 8192, 0x83},
        {6, 22528, 8192, 0x83},
        {7, 32768, 4096, 0x83}},
       {1, 5, 6}},
  };
  const FileSystemSpec kinds[] = {{"ext4", 1024, "", "4M"}, {"ext2", 1024, "", "4M"}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    ScratchDir scratch;
    const std::string disk = scratch / "disk.raw";
    // The comma expression creates the file first, since resize_file needs one that exists.
    // Growing it to 65536 * 512 bytes = 32 MiB leaves it reading as zeros.
    std::filesystem::resize_file(
        (WriteFileBytes(disk, ""), disk), layout.diskSectors * 512);
    ASSERT_NO_FATAL_FAILURE(WritePartitionTable(disk, layout.label, layout.partitions));
    std::vector<DiskExtent> expected;
    // The tag base follows k, the place among the file systems found, not the partition number:
    // gpt partition 3 has k = 1 and so base 2^32, as the empty partition 2 takes no place.
    for (size_t k = 0; k < layout.withFileSystem.size(); ++k) {
      const int number = layout.withFileSystem[k];
      const PartitionSpec* partition = nullptr;
      for (const PartitionSpec& p : layout.partitions) {
        if (p.number == number) partition = &p;
      }
      ASSERT_NE(partition, nullptr);
      const std::string tree = scratch / ("tree" + std::to_string(number));
      const std::string image = scratch / ("part" + std::to_string(number));
      MakeGuestTree(tree, static_cast<uint32_t>(number));
      // The kinds alternate, so ext4 and ext2 share a disk. Both use 1 KiB blocks, which the fixed
      // 1024 below relies on, and their 4 MiB fill a partition of 8192 sectors exactly.
      ASSERT_NO_FATAL_FAILURE(MakeFileSystem(kinds[k % 2], tree, image));
      // debugfs reads the file system from its own image, so the partition's start is added here:
      // sector 2048 shifts each extent by 1048576 bytes.
      const std::vector<DiskExtent> part =
          DebugfsExtents(image, FileSystemPaths(tree), 1024, partition->startSector * 512,
                         k * kTagPerFileSystem);
      expected.insert(expected.end(), part.begin(), part.end());
      ASSERT_NO_FATAL_FAILURE(CopyInto(image, disk, partition->startSector * 512));
    }
    const std::string vmdk = scratch / "disk.vmdk";
    ASSERT_NO_FATAL_FAILURE(ConvertToVmdk(disk, vmdk, "monolithicSparse"));
    // The VMDK was converted after the last file system was copied in, so both paths hold the same
    // logical disk and share one expected map.
    for (const std::string& path : {disk, vmdk}) {
      SCOPED_TRACE(path);
      ExtentsScanSummary summary;
      EXPECT_EQ(Scan(path, &summary), expected);
      EXPECT_EQ(summary.partitionTable, layout.label);
      EXPECT_EQ(summary.fileSystems, layout.withFileSystem.size());
      ASSERT_EQ(summary.notes.size(), 1u) << "one partition has no file system";
      EXPECT_NE(summary.notes[0].find("no ext2/ext3/ext4 or NTFS file system"), std::string::npos)
          << summary.notes[0];
    }
  }
}

TEST(ExtentsScan, AnExternalJournalIsSkippedAsHoldingNoFiles) {
  // A dos disk: an ext4 file system in partition 1, the external journal
  // that mke2fs -O journal_dev makes in partition 2.
  ScratchDir scratch;
  MakeGuestTree(scratch / "tree", 21);
  // The helper takes a tree to fill the file system from; a journal device can hold no files, so
  // it gets an empty folder.
  std::filesystem::create_directories(scratch / "nothing");
  const std::string data = scratch / "data.raw";
  const std::string journal = scratch / "journal.raw";
  ASSERT_NO_FATAL_FAILURE(MakeFileSystem({"ext4", 1024, "", "4M"}, scratch / "tree", data));
  ASSERT_NO_FATAL_FAILURE(
      MakeFileSystem({"ext4", 1024, "journal_dev", "2M"}, scratch / "nothing", journal));
  const std::string disk = scratch / "disk.raw";
  // 8 MiB are 16384 sectors, enough for the second partition, which ends at sector 14336.
  std::filesystem::resize_file((WriteFileBytes(disk, ""), disk), 8 << 20);
  ASSERT_NO_FATAL_FAILURE(
      WritePartitionTable(disk, "dos", {{1, 2048, 8192, 0x83}, {2, 10240, 4096, 0x83}}));
  ASSERT_NO_FATAL_FAILURE(CopyInto(data, disk, 2048 * 512));
  ASSERT_NO_FATAL_FAILURE(CopyInto(journal, disk, 10240 * 512));

  ExtentsScanSummary summary;
  EXPECT_EQ(Scan(disk, &summary),
            DebugfsExtents(data, FileSystemPaths(scratch / "tree"), 1024, 2048 * 512, 0));
  // The journal is not counted as a file system; it only leaves a note, which must say which
  // partition was passed over.
  EXPECT_EQ(summary.fileSystems, 1u);
  ASSERT_EQ(summary.notes.size(), 1u);
  EXPECT_NE(summary.notes[0].find("partition 2 "), std::string::npos) << summary.notes[0];

  // Alone on a disk, it is no file system to map.
  const std::string error = ScanError(journal);
  EXPECT_NE(error.find("no ext2/ext3/ext4 or NTFS file system found (an external ext3/ext4 "
                       "journal, which holds no files"),
            std::string::npos)
      << error;
}

TEST(ExtentsScan, RefusesDisksWithoutAReadableFileSystem) {
  ScratchDir scratch;
  MakeGuestTree(scratch / "tree", 3);
  const std::string ext4 = scratch / "ext4.raw";
  ASSERT_NO_FATAL_FAILURE(MakeFileSystem({"ext4", 1024, "", "4M"}, scratch / "tree", ext4));
  const std::string ext4Bytes = ReadFileBytes(ext4);
  WriteFileBytes(scratch / "zeros", std::string(1 << 20, '\0'));
  // 100 bytes end before the ext superblock, which starts at byte 1024, so a short read must come
  // out as no file system found.
  WriteFileBytes(scratch / "tiny", PseudoRandomBytes(100, 1));
  // Superblock and group descriptors present, inode tables cut off.
  WriteFileBytes(scratch / "truncated", ext4Bytes.substr(0, 96 * 1024));
  ASSERT_NO_FATAL_FAILURE(ConvertToVmdk(ext4, scratch / "whole.vmdk", "monolithicSparse"));
  // The first 4096 bytes keep the header that marks the file as a VMDK but lose the grains, so the
  // failure has to come from reading the VMDK, not from taking it for a raw disk.
  WriteFileBytes(scratch / "truncated.vmdk",
                 ReadFileBytes(scratch / "whole.vmdk").substr(0, 4096));
  const std::string noExt = scratch / "no-ext-partition";
  std::filesystem::resize_file((WriteFileBytes(noExt, ""), noExt), 16 << 20);
  // The table is readable but its one partition is all zeros, which needs a message other than
  // that for a disk without a table.
  ASSERT_NO_FATAL_FAILURE(WritePartitionTable(noExt, "dos", {{1, 2048, 8192, 0x83}}));
  // An ext2 file whose double-indirect block is a free block that points
  // at itself 256 times: 65536 data blocks, all the same one, in a file
  // system of 4096.
  const std::string looped = scratch / "looped-indirect";
  ASSERT_NO_FATAL_FAILURE(MakeFileSystem({"ext2", 1024, "", "4M"}, scratch / "tree", looped));
  {
    std::string free;
    // Asks debugfs for one free block, searching from block 2000. A free block can be overwritten
    // without harming any file of the image.
    ASSERT_EQ(RunTool({GM_DEBUGFS, "-R", "ffb 1 2000", looped}, &free), 0) << free;
    const size_t at = free.find("Free blocks found: ");
    ASSERT_NE(at, std::string::npos) << free;
    // The label searched for is 19 characters long, so the number starts there; stoul stops at the
    // first character that is not a digit.
    const uint32_t block = static_cast<uint32_t>(std::stoul(free.substr(at + 19)));
    std::string bytes = ReadFileBytes(looped);
    // A 1 KiB block holds 256 pointers of 4 bytes, stored low byte first: block 2000 (0x7d0) is
    // written as d0 07 00 00.
    for (int i = 0; i < 256; ++i) {
      for (int k = 0; k < 4; ++k) {
        bytes[block * 1024 + i * 4 + k] = static_cast<char>(block >> (8 * k));
      }
    }
    // Must come before debugfs changes the inode: these bytes were read earlier, and writing them
    // back afterwards would undo that change.
    WriteFileBytes(looped, bytes);
    ASSERT_NO_FATAL_FAILURE(
        ModifyWithDebugfs(looped, "sif /notes.txt block[DIND] " + std::to_string(block) + "\n"));
  }

  struct Case {
    const char* name;
    const char* expected;  // part of the message
  } cases[] = {
      {"missing", "cannot open"},
      {"tree", "not a disk image file"},
      {"zeros", "no ext2/ext3/ext4 or NTFS file system found"},
      {"tiny", "no ext2/ext3/ext4 or NTFS file system found"},
      {"truncated", "cannot be read"},
      {"truncated.vmdk", "VMDK"},
      {"no-ext-partition", "no partition of its dos partition table"},
      {"looped-indirect", "its block map names more blocks than the file system's 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = scratch / c.name;
    // Each refusal must give the reason, name the disk and stay on one line, as the program prints
    // it as a single message.
    const std::string error = ScanError(disk);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_NE(error.find(disk), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;

    // An existing map stays as it was.
    const std::string map = scratch / "kept.map";
    // Written anew for each case, so that damage done in one case cannot carry over to the next.
    WriteFileBytes(map, "previous map");
    std::string writeError;
    EXPECT_FALSE(WriteExtentsMap(disk, map, &writeError));
    // The scan's message is passed on as it is, with nothing added about the map.
    EXPECT_EQ(writeError, error);
    EXPECT_EQ(ReadFileBytes(map), "previous map");
  }
}

}  // namespace
}  // namespace scan
}  // namespace grainmere
