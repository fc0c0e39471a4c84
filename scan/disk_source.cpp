// The two kinds of disk: a raw image read with pread, and a VMDK's logical
// disk read through libvmdk.
#include "scan/disk_source.h"

#include <libbfio.h>
#include <libvmdk.h>

#include <cstring>
#include <utility>

#include "platform/host/disk_image_file.h"
#include "platform/host/host_file.h"
#include "scan/scan_messages.h"

namespace grainmere {
namespace scan {
namespace {

// Range check shared by both kinds: [offset, offset + length) inside size.
bool InsideDisk(uint64_t offset, size_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// A raw disk image or block device, read in place.
class RawDiskSource final : public DiskSource {
 public:
  RawDiskSource(std::string path, grainmere_host::DiskImageFile file)
      : path_(std::move(path)), file_(std::move(file)) {}

  uint64_t Size() const override { return file_.size(); }
  int Descriptor() const override { return file_.descriptor(); }
  const char* KindName() const override { return "raw"; }

  bool ReadAt(uint64_t offset, void* data, size_t length,
              std::string* error) override {
    int number = 0;
    if (InsideDisk(offset, length, file_.size()) && file_.ReadAt(offset, data, length, &number)) {
      return true;
    }
    if (number != 0) {
      *error = FormatMessage(kMsgDiskReadFailed, length,
                             static_cast<unsigned long long>(offset),
                             path_.c_str(), ErrorNumberText(number).c_str());
    } else {
      *error = FormatMessage(kMsgDiskShortRead, length,
                             static_cast<unsigned long long>(offset),
                             path_.c_str(),
                             static_cast<unsigned long long>(file_.size()));
    }
    return false;
  }

 private:
  const std::string path_;
  const grainmere_host::DiskImageFile file_;
};

// libvmdk's error text, and the error freed.
std::string TakeVmdkError(libvmdk_error_t** vmdkError) {
  std::string text = "unknown libvmdk error";
  if (*vmdkError != nullptr) {
    char buffer[512] = {};
    if (libvmdk_error_sprint(*vmdkError, buffer, sizeof buffer) > 0) {
      text = buffer;
      while (!text.empty() && (text.back() == '\n' || text.back() == '.')) {
        text.pop_back();
      }
    }
    libvmdk_error_free(vmdkError);
  }
  return text;
}

// The logical disk of a VMDK; libvmdk follows the grain tables per read.
class VmdkDiskSource final : public DiskSource {
 public:
  VmdkDiskSource(std::string path, libvmdk_handle_t* handle, libbfio_pool_t* pool,
                 uint64_t size)
      : path_(std::move(path)), handle_(handle), pool_(pool), size_(size) {}
  // The handle is closed before the pool of extent files it reads.
  ~VmdkDiskSource() override {
    libvmdk_handle_close(handle_, nullptr);
    libvmdk_handle_free(&handle_, nullptr);
    libbfio_pool_free(&pool_, nullptr);
  }
  VmdkDiskSource(const VmdkDiskSource&) = delete;
  VmdkDiskSource& operator=(const VmdkDiskSource&) = delete;

  uint64_t Size() const override { return size_; }
  int Descriptor() const override { return -1; }
  const char* KindName() const override { return "VMDK"; }

  bool ReadAt(uint64_t offset, void* data, size_t length,
              std::string* error) override {
    if (!InsideDisk(offset, length, size_)) {
      *error = FormatMessage(kMsgDiskShortRead, length,
                             static_cast<unsigned long long>(offset),
                             path_.c_str(),
                             static_cast<unsigned long long>(size_));
      return false;
    }
    char* out = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
      libvmdk_error_t* vmdkError = nullptr;
      const ssize_t got = libvmdk_handle_read_buffer_at_offset(
          handle_, out + done, length - done,
          static_cast<off64_t>(offset + done), &vmdkError);
      if (got < 0) {
        *error = FormatMessage(kMsgDiskReadFailed, length,
                               static_cast<unsigned long long>(offset),
                               path_.c_str(), TakeVmdkError(&vmdkError).c_str());
        return false;
      }
      if (got == 0) {
        *error = FormatMessage(kMsgDiskShortRead, length,
                               static_cast<unsigned long long>(offset),
                               path_.c_str(),
                               static_cast<unsigned long long>(size_));
        return false;
      }
      done += static_cast<size_t>(got);
    }
    return true;
  }

 private:
  const std::string path_;
  libvmdk_handle_t* handle_;
  libbfio_pool_t* pool_;  // the extent files; outlives the handle
  const uint64_t size_;
};

class PoolFreer final {
 public:
  explicit PoolFreer(libbfio_pool_t* pool) : pool_(pool) {}
  ~PoolFreer() {
    if (pool_ != nullptr) libbfio_pool_free(&pool_, nullptr);
  }
  PoolFreer(const PoolFreer&) = delete;
  PoolFreer& operator=(const PoolFreer&) = delete;
  libbfio_pool_t* Release() {
    libbfio_pool_t* pool = pool_;
    pool_ = nullptr;
    return pool;
  }

 private:
  libbfio_pool_t* pool_;
};

// The folder part of path, with its trailing '/', or "" for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The extent file of descriptor entry `index`: for a monolithic sparse or
// stream-optimised VMDK, whose one extent is the file itself, the path
// given; otherwise the name the descriptor gives, without any folder part,
// in the folder of the path given. False with *error set when the entry
// cannot be read or the file is missing.
bool ExtentFilePath(libvmdk_handle_t* handle, const std::string& path, int index, int extents,
                    int diskType, std::string* extentPath, std::string* error) {
  const bool monolithic = extents == 1 && (diskType == LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE ||
                                           diskType == LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED);
  if (monolithic) {
    *extentPath = path;
    return true;
  }
  libvmdk_error_t* vmdkError = nullptr;
  libvmdk_extent_descriptor_t* extent = nullptr;
  size_t nameSize = 0;
  std::string name;
  bool ok = libvmdk_handle_get_extent_descriptor(handle, index, &extent, &vmdkError) == 1 &&
            libvmdk_extent_descriptor_get_utf8_filename_size(extent, &nameSize, &vmdkError) == 1 &&
            nameSize > 1;
  if (ok) {
    name.assign(nameSize, '\0');
    ok = libvmdk_extent_descriptor_get_utf8_filename(
             extent, reinterpret_cast<uint8_t*>(name.data()), nameSize, &vmdkError) == 1;
    name.resize(std::strlen(name.c_str()));
  }
  if (extent != nullptr) libvmdk_extent_descriptor_free(&extent, nullptr);
  if (!ok) {
    *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(), TakeVmdkError(&vmdkError).c_str());
    return false;
  }
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  *extentPath = FolderOf(path) + name;
  if (grainmere_host::StatPath(*extentPath) != grainmere_host::PathKind::kFile) {
    *error = FormatMessage(kMsgVmdkExtentMissing, path.c_str(), extentPath->c_str());
    return false;
  }
  return true;
}

// A pool of read handles for the extent files of the open descriptor, in
// descriptor order. Null with *error set on failure.
libbfio_pool_t* OpenExtentPool(libvmdk_handle_t* handle, const std::string& path,
                               std::string* error) {
  libvmdk_error_t* vmdkError = nullptr;
  int extents = 0;
  int diskType = 0;
  if (libvmdk_handle_get_number_of_extents(handle, &extents, &vmdkError) != 1 ||
      libvmdk_handle_get_disk_type(handle, &diskType, &vmdkError) != 1) {
    *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(), TakeVmdkError(&vmdkError).c_str());
    return nullptr;
  }
  libbfio_pool_t* pool = nullptr;
  if (libbfio_pool_initialize(&pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES,
                              nullptr) != 1) {
    *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(), "cannot make a file pool");
    return nullptr;
  }
  PoolFreer freePool(pool);
  for (int index = 0; index < extents; ++index) {
    std::string extentPath;
    if (!ExtentFilePath(handle, path, index, extents, diskType, &extentPath, error)) {
      return nullptr;
    }
    libbfio_handle_t* file = nullptr;
    int entry = 0;
    if (libbfio_file_initialize(&file, nullptr) != 1 ||
        libbfio_file_set_name(file, extentPath.c_str(), extentPath.size(), nullptr) != 1 ||
        libbfio_pool_append_handle(pool, &entry, file, LIBBFIO_OPEN_READ, nullptr) != 1) {
      if (file != nullptr) libbfio_handle_free(&file, nullptr);
      *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(), "cannot add an extent file");
      return nullptr;
    }
  }
  return freePool.Release();
}

// The VMDK whose descriptor is the file at path, with its extent files
// found as ExtentFilePath says (never by a path written inside it).
std::unique_ptr<DiskSource> OpenVmdk(const std::string& path, std::string* error) {
  libvmdk_error_t* vmdkError = nullptr;
  libvmdk_handle_t* handle = nullptr;
  if (libvmdk_handle_initialize(&handle, &vmdkError) != 1) {
    *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(),
                           TakeVmdkError(&vmdkError).c_str());
    return nullptr;
  }
  if (libvmdk_handle_open(handle, path.c_str(), libvmdk_get_access_flags_read(), &vmdkError) !=
      1) {
    *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(), TakeVmdkError(&vmdkError).c_str());
    libvmdk_handle_free(&handle, nullptr);
    return nullptr;
  }
  libbfio_pool_t* pool = OpenExtentPool(handle, path, error);
  size64_t mediaSize = 0;
  if (pool != nullptr &&
      libvmdk_handle_open_extent_data_files_file_io_pool(handle, pool, &vmdkError) == 1 &&
      libvmdk_handle_get_media_size(handle, &mediaSize, &vmdkError) == 1) {
    try {
      return std::make_unique<VmdkDiskSource>(path, handle, pool, mediaSize);
    } catch (...) {
      libvmdk_handle_close(handle, nullptr);
      libvmdk_handle_free(&handle, nullptr);
      libbfio_pool_free(&pool, nullptr);
      throw;
    }
  }
  if (pool != nullptr) {
    *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(), TakeVmdkError(&vmdkError).c_str());
  }
  libvmdk_handle_close(handle, nullptr);
  libvmdk_handle_free(&handle, nullptr);
  if (pool != nullptr) libbfio_pool_free(&pool, nullptr);
  return nullptr;
}

}  // namespace

std::unique_ptr<DiskSource> OpenDiskSource(const std::string& path,
                                           std::string* error) {
  grainmere_host::DiskImageFile file;
  int number = 0;
  if (!grainmere_host::DiskImageFile::Open(path, &file, &number)) {
    *error = FormatMessage(kMsgCannotOpenDisk, path.c_str(),
                           number != 0 ? ErrorNumberText(number).c_str()
                                       : "not a disk image file or block device");
    return nullptr;
  }
  // The signature test reads the file by name; a file that opened above
  // but fails it is read as raw, where its own errors surface.
  libvmdk_error_t* vmdkError = nullptr;
  const int isVmdk = libvmdk_check_file_signature(path.c_str(), &vmdkError);
  libvmdk_error_free(&vmdkError);
  if (isVmdk == 1) return OpenVmdk(path, error);
  return std::make_unique<RawDiskSource>(path, std::move(file));
}

}  // namespace scan
}  // namespace grainmere
