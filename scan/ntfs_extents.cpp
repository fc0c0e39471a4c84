// Reading one NTFS file system's runs with libntfs-3g.
#include "scan/ntfs_extents.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "scan/ntfs_disk_device.h"
#include "scan/ntfs_library.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

// The boot sector's OEM identifier at byte 3.
constexpr char kNtfsOemId[] = "NTFS    ";
constexpr size_t kBootSectorBytes = 512;
// Records below this are metafiles; the reserved ones among them may be
// marked in use yet hold no file.
constexpr uint64_t kFirstUserRecord = 16;

// The last error libntfs-3g logged on this thread; its messages go here
// instead of stderr, so that a refusal becomes part of one error line.
thread_local std::string lastLibraryError;

int KeepLibraryError(const char*, const char*, int, u32 level, void*, const char* format,
                     va_list args) {
  if ((level & (NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR | NTFS_LOG_LEVEL_CRITICAL)) == 0) {
    return 0;
  }
  char text[512];
  const int written = std::vsnprintf(text, sizeof text, format, args);
  if (written <= 0) return 0;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '.' || line.back() == ' ')) {
    line.pop_back();
  }
  if ((level & NTFS_LOG_LEVEL_PERROR) != 0) line += std::string(": ") + ErrorNumberText(errno);
  lastLibraryError = line;
  return written;
}

void QuietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ntfs_log_set_handler(KeepLibraryError); });
}

// What the library said last, or errno's text.
std::string LibraryFailure(int savedErrno) {
  return lastLibraryError.empty() ? ErrorNumberText(savedErrno) : lastLibraryError;
}

bool HasNtfsBootSector(DiskSource& source, uint64_t start, uint64_t size) {
  if (size < kBootSectorBytes) return false;
  // sector[0, 512) holds the window's first sector.
  char sector[kBootSectorBytes];
  std::string ignored;
  if (!source.ReadAt(start, sector, sizeof sector, &ignored)) return false;
  return std::memcmp(sector + 3, kNtfsOemId, 8) == 0;
}

// A mounted volume, unmounted (nothing written) in the destructor.
class NtfsVolume final {
 public:
  NtfsVolume(DiskSource& source, uint64_t start, uint64_t size)
      : window_{&source, start, size, 0, std::string()} {}
  ~NtfsVolume() {
    if (volume_ != nullptr) ntfs_umount(volume_, FALSE);
  }
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  FileSystemScanResult Mount(std::string* error) {
    QuietLibrary();
    if (!HasNtfsBootSector(*window_.source, window_.start, window_.size)) {
      *error = kMsgNtfsNoBootSector;
      return FileSystemScanResult::kNoFileSystem;
    }
    lastLibraryError.clear();
    struct ntfs_device* device = NewNtfsDiskDevice(&window_);
    if (device == nullptr) {
      *error = FormatMessage(kMsgNtfsRefused, ErrorNumberText(errno).c_str());
      return FileSystemScanResult::kUnreadable;
    }
    volume_ = ntfs_device_mount(device, NTFS_MNT_RDONLY);
    if (volume_ == nullptr) {
      const int saved = errno;
      ntfs_device_free(device);
      *error = FormatMessage(kMsgNtfsRefused, ReadFailure(LibraryFailure(saved)).c_str());
      return FileSystemScanResult::kUnreadable;
    }
    if ((volume_->flags & VOLUME_IS_DIRTY) != 0) {
      *error = kMsgNtfsDirty;
      return FileSystemScanResult::kUnreadable;
    }
    const uint64_t claimed = static_cast<uint64_t>(volume_->nr_clusters)
                             << volume_->cluster_size_bits;
    if (claimed > window_.size) {
      *error = FormatMessage(kMsgNtfsTooLarge,
                             static_cast<unsigned long long>(volume_->nr_clusters),
                             static_cast<unsigned long long>(volume_->cluster_size),
                             static_cast<unsigned long long>(window_.size));
      return FileSystemScanResult::kUnreadable;
    }
    return FileSystemScanResult::kMapped;
  }

  ntfs_volume* Volume() const { return volume_; }

  // text, with the disk read that failed behind it if any.
  std::string ReadFailure(const std::string& text) const {
    if (window_.lastError.empty()) return text;
    return text + " (" + window_.lastError + ")";
  }

 private:
  NtfsDeviceWindow window_;
  ntfs_volume* volume_ = nullptr;
};

class InodeCloser final {
 public:
  explicit InodeCloser(ntfs_inode* inode) : inode_(inode) {}
  ~InodeCloser() { ntfs_inode_close(inode_); }
  InodeCloser(const InodeCloser&) = delete;
  InodeCloser& operator=(const InodeCloser&) = delete;

 private:
  ntfs_inode* inode_;
};

class SearchContextCloser final {
 public:
  explicit SearchContextCloser(ntfs_attr_search_ctx* context) : context_(context) {}
  ~SearchContextCloser() { ntfs_attr_put_search_ctx(context_); }
  SearchContextCloser(const SearchContextCloser&) = delete;
  SearchContextCloser& operator=(const SearchContextCloser&) = delete;

 private:
  ntfs_attr_search_ctx* context_;
};

// True when the record is a base record in use (extension records hold
// attributes of another record, which lists them).
bool IsBaseRecordInUse(ntfs_volume* volume, uint64_t number, bool* inUse,
                       std::string* error) {
  MFT_RECORD* record = nullptr;
  if (ntfs_file_record_read(volume, static_cast<MFT_REF>(number), &record, nullptr) != 0) {
    *error = FormatMessage(kMsgNtfsRecordFailed, static_cast<unsigned long long>(number),
                           "ntfs_file_record_read", LibraryFailure(errno).c_str());
    return false;
  }
  *inUse = (le16_to_cpu(record->flags) & MFT_RECORD_IN_USE) != 0 &&
           record->base_mft_record == 0;
  std::free(record);
  return true;
}

// Appends the allocated runs of one non-resident attribute record.
bool AppendAttributeRuns(ntfs_volume* volume, ATTR_RECORD* attribute, uint64_t number,
                         uint64_t diskStart, uint64_t tag, std::vector<DiskExtent>* found,
                         std::string* error) {
  runlist_element* runs = ntfs_mapping_pairs_decompress(volume, attribute, nullptr);
  if (runs == nullptr) {
    *error = FormatMessage(kMsgNtfsRecordFailed, static_cast<unsigned long long>(number),
                           "ntfs_mapping_pairs_decompress", LibraryFailure(errno).c_str());
    return false;
  }
  const uint64_t clusters = static_cast<uint64_t>(volume->nr_clusters);
  bool ok = true;
  for (const runlist_element* run = runs; run->length != 0; ++run) {
    if (run->lcn < 0) continue;  // a hole, or vcns another record maps
    const uint64_t lcn = static_cast<uint64_t>(run->lcn);
    const uint64_t length = static_cast<uint64_t>(run->length);
    if (lcn >= clusters || length > clusters - lcn) {
      *error = FormatMessage(kMsgNtfsRunOutside, static_cast<unsigned long long>(number),
                             static_cast<unsigned long long>(length),
                             static_cast<unsigned long long>(lcn),
                             static_cast<unsigned long long>(clusters));
      ok = false;
      break;
    }
    found->push_back(DiskExtent{diskStart + (lcn << volume->cluster_size_bits),
                                length << volume->cluster_size_bits, tag});
  }
  std::free(runs);
  return ok;
}

// Appends the runs of every $DATA and $INDEX_ALLOCATION attribute of the
// base record `number`.
bool AppendRecordRuns(ntfs_volume* volume, uint64_t number, uint64_t diskStart, uint64_t tag,
                      std::vector<DiskExtent>* found, uint64_t* files, std::string* error) {
  lastLibraryError.clear();
  ntfs_inode* inode = ntfs_inode_open(volume, static_cast<MFT_REF>(number));
  if (inode == nullptr) {
    if (number < kFirstUserRecord) return true;  // a reserved record
    *error = FormatMessage(kMsgNtfsRecordFailed, static_cast<unsigned long long>(number),
                           "ntfs_inode_open", LibraryFailure(errno).c_str());
    return false;
  }
  InodeCloser closeInode(inode);
  ntfs_attr_search_ctx* context = ntfs_attr_get_search_ctx(inode, nullptr);
  if (context == nullptr) {
    *error = FormatMessage(kMsgNtfsRecordFailed, static_cast<unsigned long long>(number),
                           "ntfs_attr_get_search_ctx", LibraryFailure(errno).c_str());
    return false;
  }
  SearchContextCloser closeContext(context);
  const size_t before = found->size();
  int walked = 0;
  while ((walked = ntfs_attrs_walk(context)) == 0) {
    ATTR_RECORD* attribute = context->attr;
    if (attribute->type == AT_END) break;
    if (!attribute->non_resident) continue;
    if (attribute->type != AT_DATA && attribute->type != AT_INDEX_ALLOCATION) continue;
    if (!AppendAttributeRuns(volume, attribute, number, diskStart, tag, found, error)) {
      return false;
    }
  }
  // The walk ends with ENOENT once every attribute (those an attribute list
  // keeps in extension records included) has been seen.
  if (walked != 0 && errno != ENOENT) {
    *error = FormatMessage(kMsgNtfsRecordFailed, static_cast<unsigned long long>(number),
                           "ntfs_attrs_walk", LibraryFailure(errno).c_str());
    return false;
  }
  if (found->size() > before) ++*files;
  return true;
}

}  // namespace

FileSystemScanResult CollectNtfsExtents(DiskSource& source, uint64_t start, uint64_t size,
                                        uint64_t tagBase, std::vector<DiskExtent>* extents,
                                        uint64_t* files, std::string* error) {
  NtfsVolume mounted(source, start, size);
  const FileSystemScanResult opened = mounted.Mount(error);
  if (opened != FileSystemScanResult::kMapped) return opened;
  ntfs_volume* volume = mounted.Volume();

  // The sizes come from the MFT's own record as the disk holds them; a
  // damaged one may be negative.
  const s64 mftBytes = volume->mft_na->initialized_size;
  const s64 bitmapSize = volume->mftbmp_na->initialized_size;
  if (mftBytes < 0 || bitmapSize < 0) {
    *error = FormatMessage(kMsgNtfsMftSizeDamaged, static_cast<long long>(mftBytes),
                           static_cast<long long>(bitmapSize));
    return FileSystemScanResult::kUnreadable;
  }
  const uint64_t recordCount = static_cast<uint64_t>(mftBytes) >> volume->mft_record_size_bits;
  // Only the bitmap bytes that cover the MFT's records are read, so a
  // bitmap that claims more than that costs nothing.
  const s64 bitmapBytes =
      static_cast<s64>(std::min(static_cast<uint64_t>(bitmapSize), (recordCount + 7) / 8));
  // bitmap[0, bitmapBytes) holds the MFT's bitmap: bit n set for record n
  // in use.
  std::vector<uint8_t> bitmap(static_cast<size_t>(bitmapBytes));
  if (bitmapBytes > 0) {
    errno = 0;
    lastLibraryError.clear();
    const s64 got = ntfs_attr_pread(volume->mftbmp_na, 0, bitmapBytes, bitmap.data());
    if (got != bitmapBytes) {
      const std::string why = got >= 0 && lastLibraryError.empty()
                                  ? FormatMessage(kMsgNtfsBitmapShort, static_cast<long long>(got),
                                                  static_cast<long long>(bitmapBytes))
                                  : LibraryFailure(errno != 0 ? errno : EIO);
      *error = FormatMessage(kMsgNtfsCallFailed, "reading the MFT bitmap",
                             mounted.ReadFailure(why).c_str());
      return FileSystemScanResult::kUnreadable;
    }
  }

  // Gathered apart from *extents so that a failure appends nothing.
  std::vector<DiskExtent> found;
  uint64_t foundFiles = 0;
  for (uint64_t number = 0; number < recordCount; ++number) {
    const uint64_t byte = number / 8;
    if (byte >= bitmap.size()) break;
    if ((bitmap[byte] & (1u << (number % 8))) == 0) continue;
    bool inUse = false;
    if (!IsBaseRecordInUse(volume, number, &inUse, error) ||
        (inUse && !AppendRecordRuns(volume, number, start, tagBase + number, &found,
                                    &foundFiles, error))) {
      *error = mounted.ReadFailure(*error);
      return FileSystemScanResult::kUnreadable;
    }
  }
  extents->insert(extents->end(), found.begin(), found.end());
  *files += foundFiles;
  return FileSystemScanResult::kMapped;
}

FileSystemScanResult LookUpNtfsRecords(DiskSource& source, uint64_t start, uint64_t size,
                                       const std::vector<std::string>& paths,
                                       std::vector<uint32_t>* records, std::string* error) {
  records->clear();
  NtfsVolume mounted(source, start, size);
  const FileSystemScanResult opened = mounted.Mount(error);
  if (opened != FileSystemScanResult::kMapped) return opened;
  for (const std::string& path : paths) {
    errno = 0;
    ntfs_inode* inode = ntfs_pathname_to_inode(mounted.Volume(), nullptr, path.c_str());
    if (inode == nullptr) {
      if (errno != ENOENT) {
        *error = FormatMessage(kMsgNtfsCallFailed, "ntfs_pathname_to_inode",
                               mounted.ReadFailure(LibraryFailure(errno)).c_str());
        records->clear();
        return FileSystemScanResult::kUnreadable;
      }
      records->push_back(0);
      continue;
    }
    records->push_back(static_cast<uint32_t>(inode->mft_no));
    ntfs_inode_close(inode);
  }
  return FileSystemScanResult::kMapped;
}

}  // namespace scan
}  // namespace grainmere
