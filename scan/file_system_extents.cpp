// Reading one ext2/ext3/ext4 file system's file extents with libext2fs.
#include "scan/file_system_extents.h"

// ext2fs.h brings in com_err.h (error_message) inside its extern "C".
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <mutex>

#include "scan/disk_io_manager.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

// The smallest window that can hold a superblock (it starts at byte 1024).
constexpr uint64_t kSuperblockEnd = 2048;

void LoadErrorTexts() {
  static std::once_flag once;
  std::call_once(once, [] { initialize_ext2_error_table(); });
}

// Closes the file system (read-only: nothing is written back).
class FileSystemCloser final {
 public:
  explicit FileSystemCloser(ext2_filsys fs) : fs_(fs) {}
  ~FileSystemCloser() { ext2fs_close_free(&fs_); }
  FileSystemCloser(const FileSystemCloser&) = delete;
  FileSystemCloser& operator=(const FileSystemCloser&) = delete;

 private:
  ext2_filsys fs_;
};

class InodeScanCloser final {
 public:
  explicit InodeScanCloser(ext2_inode_scan scan) : scan_(scan) {}
  ~InodeScanCloser() { ext2fs_close_inode_scan(scan_); }
  InodeScanCloser(const InodeScanCloser&) = delete;
  InodeScanCloser& operator=(const InodeScanCloser&) = delete;

 private:
  ext2_inode_scan scan_;
};

class ExtentHandleCloser final {
 public:
  explicit ExtentHandleCloser(ext2_extent_handle_t handle) : handle_(handle) {}
  ~ExtentHandleCloser() { ext2fs_extent_free(handle_); }
  ExtentHandleCloser(const ExtentHandleCloser&) = delete;
  ExtentHandleCloser& operator=(const ExtentHandleCloser&) = delete;

 private:
  ext2_extent_handle_t handle_;
};

// The physical block runs of one file, in file-system blocks.
struct BlockRun {
  blk64_t first;
  blk64_t count;
};

// The block runs of one file as they are gathered. A file owns no more
// blocks than its file system has; a damaged block map or extent tree that
// names the same blocks again and again could otherwise grow runs without
// bound.
struct InodeBlocks {
  std::vector<BlockRun> runs;
  uint64_t blocks = 0;   // the sum of the runs' counts
  uint64_t limit = 0;    // the file system's block count
  bool tooMany = false;  // set when a run was refused for passing limit

  // Adds count blocks from first; false (and tooMany set) when that would
  // pass limit.
  bool Add(blk64_t first, blk64_t count) {
    if (count > limit - blocks) {
      tooMany = true;
      return false;
    }
    blocks += count;
    if (!runs.empty() && runs.back().first + runs.back().count == first) {
      runs.back().count += count;
    } else {
      runs.push_back(BlockRun{first, count});
    }
    return true;
  }
};

// Adds one block to the InodeBlocks gathered by ext2fs_block_iterate3.
int AddDataBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* blocksArg) {
  return static_cast<InodeBlocks*>(blocksArg)->Add(*block, 1) ? 0 : BLOCK_ABORT;
}

// Walks the state of one scan; holds the message of the first failure.
class InodeExtentReader final {
 public:
  InodeExtentReader(ext2_filsys fs, uint64_t diskStart, uint64_t tagBase)
      : fs_(fs), diskStart_(diskStart), tagBase_(tagBase) {}

  // Appends the merged extents of inode ino to *extents; false with
  // *error set when its block map cannot be read, is out of range or names
  // more blocks than the file system has.
  bool ReadInode(ext2_ino_t ino, ext2_inode* inode,
                 std::vector<DiskExtent>* extents, uint64_t* files,
                 std::string* error) {
    const blk64_t blockCount = ext2fs_blocks_count(fs_->super);
    blocks_.runs.clear();
    blocks_.blocks = 0;
    blocks_.limit = blockCount;
    blocks_.tooMany = false;
    if ((inode->i_flags & EXT4_EXTENTS_FL) != 0) {
      if (!ReadExtentTree(ino, inode, error)) return false;
    } else if (ext2fs_inode_has_valid_blocks2(fs_, inode)) {
      const errcode_t code = ext2fs_block_iterate3(
          fs_, ino, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY, nullptr, AddDataBlock, &blocks_);
      if (code != 0) {
        *error = FormatMessage(kMsgInodeCallFailed, ino,
                               "ext2fs_block_iterate3", error_message(code));
        return false;
      }
    }
    if (blocks_.tooMany) {
      *error =
          FormatMessage(kMsgInodeTooManyBlocks, ino, static_cast<unsigned long long>(blockCount));
      return false;
    }
    std::vector<BlockRun>& runs = blocks_.runs;
    if (runs.empty()) return true;
    // Runs sorted by physical block; touching runs become one extent.
    std::sort(runs.begin(), runs.end(),
              [](const BlockRun& a, const BlockRun& b) { return a.first < b.first; });
    const uint64_t blockSize = fs_->blocksize;
    size_t merged = 0;
    for (size_t i = 1; i < runs.size(); ++i) {
      if (runs[merged].first + runs[merged].count == runs[i].first) {
        runs[merged].count += runs[i].count;
      } else {
        runs[++merged] = runs[i];
      }
    }
    runs.resize(merged + 1);
    for (const BlockRun& run : runs) {
      if (run.first >= blockCount || run.count > blockCount - run.first) {
        *error = FormatMessage(kMsgInodeExtentOutside, ino,
                               static_cast<unsigned long long>(run.count),
                               static_cast<unsigned long long>(run.first),
                               static_cast<unsigned long long>(blockCount));
        return false;
      }
    }
    for (const BlockRun& run : runs) {
      extents->push_back(DiskExtent{diskStart_ + run.first * blockSize,
                                    run.count * blockSize, tagBase_ + ino});
    }
    ++*files;
    return true;
  }

 private:
  // Leaf extents of an extent-mapped inode, in logical order.
  bool ReadExtentTree(ext2_ino_t ino, ext2_inode* inode, std::string* error) {
    ext2_extent_handle_t handle = nullptr;
    errcode_t code = ext2fs_extent_open2(fs_, ino, inode, &handle);
    if (code != 0) {
      *error = FormatMessage(kMsgInodeCallFailed, ino, "ext2fs_extent_open2",
                             error_message(code));
      return false;
    }
    ExtentHandleCloser closer(handle);
    int operation = EXT2_EXTENT_ROOT;
    for (;;) {
      ext2fs_extent extent{};
      code = ext2fs_extent_get(handle, operation, &extent);
      if (code == EXT2_ET_EXTENT_NO_NEXT) return true;
      if (code != 0) {
        *error = FormatMessage(kMsgInodeCallFailed, ino, "ext2fs_extent_get",
                               error_message(code));
        return false;
      }
      if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0 && extent.e_len > 0 &&
          !blocks_.Add(extent.e_pblk, extent.e_len)) {
        return true;  // tooMany is set
      }
      operation = EXT2_EXTENT_NEXT_LEAF;
    }
  }

  const ext2_filsys fs_;
  const uint64_t diskStart_;
  const uint64_t tagBase_;
  InodeBlocks blocks_;  // the current inode's block runs
};

// The failure of a libext2fs call, with the disk read behind it if any.
std::string CallFailure(const char* call, errcode_t code,
                        const DiskWindow& window) {
  if (!window.LastReadError().empty()) {
    return FormatMessage(kMsgExtCallFailedOnRead, call, error_message(code),
                         window.LastReadError().c_str());
  }
  return FormatMessage(kMsgExtCallFailed, call, error_message(code));
}

bool IsChecksumFailure(errcode_t code) {
  return code == EXT2_ET_INODE_CSUM_INVALID || code == EXT2_ET_INODE_IS_GARBAGE;
}

// Opens the file system of the window read-only and checks that it fits;
// on kMapped *fs is open and owned by the caller.
FileSystemScanResult OpenFileSystem(const DiskWindow& window, uint64_t size,
                                    ext2_filsys* fs, std::string* error) {
  LoadErrorTexts();
  *fs = nullptr;
  // A journal device is let through the open so that it can be told from
  // a file system that cannot be read: it holds no files.
  const errcode_t code =
      ext2fs_open2(window.Name().c_str(), nullptr, EXT2_FLAG_64BITS | EXT2_FLAG_JOURNAL_DEV_OK, 0,
                   0, DiskIoManager(), fs);
  if (code != 0) {
    *fs = nullptr;
    *error = CallFailure("ext2fs_open2", code, window);
    const bool tooSmall = code == EXT2_ET_SHORT_READ && size < kSuperblockEnd;
    return code == EXT2_ET_BAD_MAGIC || tooSmall
               ? FileSystemScanResult::kNoFileSystem
               : FileSystemScanResult::kUnreadable;
  }
  if (ext2fs_has_feature_journal_dev((*fs)->super)) {
    *error = kMsgExtJournalDevice;
    ext2fs_close_free(fs);
    return FileSystemScanResult::kNoFileSystem;
  }
  // A file system that claims more blocks than its disk or partition holds
  // would give extents past the end: a cut-off image or a wrong table.
  const uint64_t claimed = ext2fs_blocks_count((*fs)->super);
  if (claimed > size / (*fs)->blocksize) {
    *error = FormatMessage(kMsgFileSystemTooLarge,
                           static_cast<unsigned long long>(claimed),
                           static_cast<unsigned long long>((*fs)->blocksize),
                           static_cast<unsigned long long>(size));
    ext2fs_close_free(fs);
    return FileSystemScanResult::kUnreadable;
  }
  return FileSystemScanResult::kMapped;
}

}  // namespace

FileSystemScanResult CollectFileSystemExtents(DiskSource& source,
                                              uint64_t start, uint64_t size,
                                              uint64_t tagBase,
                                              std::vector<DiskExtent>* extents,
                                              uint64_t* files,
                                              std::string* error) {
  DiskWindow window(source, start, size);
  ext2_filsys fs = nullptr;
  const FileSystemScanResult opened = OpenFileSystem(window, size, &fs, error);
  if (opened != FileSystemScanResult::kMapped) return opened;
  FileSystemCloser closeFs(fs);

  errcode_t code = 0;
  code = ext2fs_read_inode_bitmap(fs);
  if (code != 0) {
    *error = CallFailure("ext2fs_read_inode_bitmap", code, window);
    return FileSystemScanResult::kUnreadable;
  }
  ext2_inode_scan scan = nullptr;
  code = ext2fs_open_inode_scan(fs, 0, &scan);
  if (code != 0) {
    *error = CallFailure("ext2fs_open_inode_scan", code, window);
    return FileSystemScanResult::kUnreadable;
  }
  InodeScanCloser closeScan(scan);

  // Gathered apart from *extents so that a failure appends nothing.
  std::vector<DiskExtent> found;
  uint64_t foundFiles = 0;
  InodeExtentReader reader(fs, start, tagBase);
  const ext2_ino_t firstIno = EXT2_FIRST_INO(fs->super);
  for (;;) {
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    code = ext2fs_get_next_inode_full(scan, &ino, &inode, sizeof inode);
    const bool inUse = ino != 0 && ext2fs_test_inode_bitmap2(fs->inode_map, ino);
    if (code != 0 && !(IsChecksumFailure(code) && !inUse)) {
      *error = CallFailure("ext2fs_get_next_inode_full", code, window);
      return FileSystemScanResult::kUnreadable;
    }
    if (ino == 0) break;
    if (code != 0 || !inUse || inode.i_links_count == 0) continue;
    if (ino != EXT2_ROOT_INO && ino < firstIno) continue;
    if (!LINUX_S_ISREG(inode.i_mode) && !LINUX_S_ISDIR(inode.i_mode)) continue;
    if ((inode.i_flags & EXT4_INLINE_DATA_FL) != 0) continue;
    if (!reader.ReadInode(ino, &inode, &found, &foundFiles, error)) {
      if (!window.LastReadError().empty()) {
        *error += " (" + window.LastReadError() + ")";
      }
      return FileSystemScanResult::kUnreadable;
    }
  }
  extents->insert(extents->end(), found.begin(), found.end());
  *files += foundFiles;
  return FileSystemScanResult::kMapped;
}

FileSystemScanResult LookUpInodes(DiskSource& source, uint64_t start, uint64_t size,
                                  const std::vector<std::string>& paths,
                                  std::vector<uint32_t>* inodes, std::string* error) {
  inodes->clear();
  DiskWindow window(source, start, size);
  ext2_filsys fs = nullptr;
  const FileSystemScanResult opened = OpenFileSystem(window, size, &fs, error);
  if (opened != FileSystemScanResult::kMapped) return opened;
  FileSystemCloser closeFs(fs);
  for (const std::string& path : paths) {
    ext2_ino_t ino = 0;
    const errcode_t code = ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), &ino);
    if (code == EXT2_ET_FILE_NOT_FOUND) {
      ino = 0;
    } else if (code != 0) {
      *error = CallFailure("ext2fs_namei", code, window);
      inodes->clear();
      return FileSystemScanResult::kUnreadable;
    }
    inodes->push_back(ino);
  }
  return FileSystemScanResult::kMapped;
}

}  // namespace scan
}  // namespace grainmere
