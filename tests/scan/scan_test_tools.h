// Helpers for the scanner tests: scratch folders, the real tools (mke2fs,
// debugfs, qemu-img) run through RunTool, partition tables written with
// libfdisk, and the extents that debugfs reports for a file system.
#ifndef GRAINMERE_TESTS_SCAN_SCAN_TEST_TOOLS_H_
#define GRAINMERE_TESTS_SCAN_SCAN_TEST_TOOLS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scan/disk_extent.h"
#include "scan/disk_source.h"

namespace grainmere {
namespace scan {
namespace test_support {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir final {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// A disk held in memory, read only through ReadAt (no descriptor). A read
// outside it fails. Not thread-safe.
class MemoryDisk final : public DiskSource {
 public:
  explicit MemoryDisk(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, void* data, size_t length, std::string* error) override;
  int Descriptor() const override { return -1; }
  const char* KindName() const override { return "memory"; }

 private:
  std::string bytes_;
};

// Writes bytes to path, replacing it; creates nothing else.
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);

// Bytes of a reproducible pseudo-random sequence.
std::string PseudoRandomBytes(size_t count, uint32_t seed);

// One file system to make with mke2fs -d from a folder.
struct FileSystemSpec {
  const char* type;     // "ext2", "ext3", "ext4"
  int blockSize;        // bytes
  const char* features; // extra -O list, or ""
  const char* size;     // mke2fs size argument, such as "4M"
};

// Makes image from the folder with fixed time, UUID and hash seed, so two
// runs give the same image. Fails the current test on error.
void MakeFileSystem(const FileSystemSpec& layout, const std::string& folder,
                    const std::string& image);

// Runs debugfs -w with the commands (one a line) on image.
void ModifyWithDebugfs(const std::string& image, const std::string& commands);

// The extents that debugfs reports for each path (its stat output, data
// blocks only: indirect and extent-tree blocks are left out), physically
// contiguous runs merged, as disk extents: start = diskOffset + block *
// blockSize, tag = tagBase + inode number. Fails the current test when
// debugfs cannot be run or a path has no inode.
std::vector<DiskExtent> DebugfsExtents(const std::string& image,
                                       const std::vector<std::string>& paths,
                                       int blockSize, uint64_t diskOffset,
                                       uint64_t tagBase);

// The inode number debugfs gives each path, 0 where it finds none.
std::vector<uint32_t> DebugfsInodes(const std::string& image,
                                    const std::vector<std::string>& paths);

// Every path of the folder as the file system holds it ("/a", "/sub/b"),
// with "/" and "/lost+found"; symbolic links and special files are left
// out.
std::vector<std::string> FileSystemPaths(const std::string& folder);

// One partition to create.
struct PartitionSpec {
  int number;             // 1-4 primary; 5.. logical (dos only)
  uint64_t startSector;   // 512-byte sectors
  uint64_t sectors;
  unsigned dosType;       // dos partition type (0x83, 0x05 extended, ...)
};

// Writes a "dos" or "gpt" partition table to the raw disk file at path
// (which must already have its final size).
void WritePartitionTable(const std::string& path, const std::string& label,
                         const std::vector<PartitionSpec>& partitions);

// Copies the whole of the file at from into the file at to, starting at
// byte offset.
void CopyInto(const std::string& from, const std::string& to, uint64_t offset);

// qemu-img convert -f raw -O vmdk -o subformat=<subformat>.
void ConvertToVmdk(const std::string& raw, const std::string& vmdk,
                   const std::string& subformat);

// The records of an extents-map file, decoded.
std::vector<DiskExtent> ReadMapFile(const std::string& path);

}  // namespace test_support
}  // namespace scan
}  // namespace grainmere

#endif  // GRAINMERE_TESTS_SCAN_SCAN_TEST_TOOLS_H_
