// The two kinds of disk: a raw image read with pread, and a VMDK's logical
// disk read through libvmdk.
#include "scan/disk_source.h"

#include <fcntl.h>
#include <libvmdk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  RawDiskSource(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  ~RawDiskSource() override { ::close(fd_); }
  RawDiskSource(const RawDiskSource&) = delete;
  RawDiskSource& operator=(const RawDiskSource&) = delete;

  uint64_t Size() const override { return size_; }
  int Descriptor() const override { return fd_; }
  const char* KindName() const override { return "raw"; }

  bool ReadAt(uint64_t offset, void* data, size_t length,
              std::string* error) override {
    if (!InsideDisk(offset, length, size_)) {
      *error = FormatMessage(kMsgDiskShortRead, length,
                             static_cast<unsigned long long>(offset),
                             path_.c_str(),
                             static_cast<unsigned long long>(size_));
      return false;
    }
    // out[0, done) holds the bytes read so far.
    char* out = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(fd_, out + done, length - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        *error = FormatMessage(kMsgDiskReadFailed, length,
                               static_cast<unsigned long long>(offset),
                               path_.c_str(), std::strerror(errno));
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
  const int fd_;
  const uint64_t size_;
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
  VmdkDiskSource(std::string path, libvmdk_handle_t* handle, uint64_t size)
      : path_(std::move(path)), handle_(handle), size_(size) {}
  ~VmdkDiskSource() override {
    libvmdk_handle_close(handle_, nullptr);
    libvmdk_handle_free(&handle_, nullptr);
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
  const uint64_t size_;
};

std::unique_ptr<DiskSource> OpenVmdk(const std::string& path,
                                     std::string* error) {
  libvmdk_error_t* vmdkError = nullptr;
  libvmdk_handle_t* handle = nullptr;
  if (libvmdk_handle_initialize(&handle, &vmdkError) != 1) {
    *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(),
                           TakeVmdkError(&vmdkError).c_str());
    return nullptr;
  }
  bool opened = false;
  size64_t mediaSize = 0;
  if (libvmdk_handle_open(handle, path.c_str(),
                          libvmdk_get_access_flags_read(), &vmdkError) == 1) {
    opened = true;
    if (libvmdk_handle_open_extent_data_files(handle, &vmdkError) == 1 &&
        libvmdk_handle_get_media_size(handle, &mediaSize, &vmdkError) == 1) {
      try {
        return std::make_unique<VmdkDiskSource>(path, handle, mediaSize);
      } catch (...) {
        libvmdk_handle_close(handle, nullptr);
        libvmdk_handle_free(&handle, nullptr);
        throw;
      }
    }
  }
  *error = FormatMessage(kMsgVmdkOpenFailed, path.c_str(),
                         TakeVmdkError(&vmdkError).c_str());
  if (opened) libvmdk_handle_close(handle, nullptr);
  libvmdk_handle_free(&handle, nullptr);
  return nullptr;
}

}  // namespace

std::unique_ptr<DiskSource> OpenDiskSource(const std::string& path,
                                           std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = FormatMessage(kMsgCannotOpenDisk, path.c_str(),
                           std::strerror(errno));
    return nullptr;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 ||
      !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
    *error = FormatMessage(kMsgCannotOpenDisk, path.c_str(),
                           "not a disk image file or block device");
    ::close(fd);
    return nullptr;
  }
  // The signature test reads the file by name; a file that opened above
  // but fails it is read as raw, where its own errors surface.
  libvmdk_error_t* vmdkError = nullptr;
  const int isVmdk = libvmdk_check_file_signature(path.c_str(), &vmdkError);
  libvmdk_error_free(&vmdkError);
  if (isVmdk == 1) {
    ::close(fd);
    return OpenVmdk(path, error);
  }
  // lseek gives the size of regular files and block devices alike.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    *error = FormatMessage(kMsgCannotSizeDisk, path.c_str(),
                           std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  try {
    return std::make_unique<RawDiskSource>(path, fd, static_cast<uint64_t>(end));
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace scan
}  // namespace grainmere
