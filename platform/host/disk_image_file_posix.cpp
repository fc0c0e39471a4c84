// Disk images by descriptor with open, pread and lseek; the in-memory
// image with memfd_create.
#include "platform/host/disk_image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace grainmere_host {

DiskImageFile::~DiskImageFile() {
  if (fd_ >= 0) ::close(fd_);
}

DiskImageFile::DiskImageFile(DiskImageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

DiskImageFile& DiskImageFile::operator=(DiskImageFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

bool DiskImageFile::Open(const std::string& path, DiskImageFile* file, int* errorNumber) {
  // Without O_NONBLOCK, opening a pipe waits for a writer before the check
  // below can refuse it; the flag is cleared again once the file passed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *errorNumber = errno;
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
    *errorNumber = 0;
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // lseek gives the size of regular files and block devices alike.
  const off_t end = flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
                        ? -1
                        : ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    *errorNumber = errno;
    ::close(fd);
    return false;
  }
  DiskImageFile opened;
  opened.fd_ = fd;
  opened.size_ = static_cast<uint64_t>(end);
  *file = std::move(opened);
  return true;
}

bool DiskImageFile::ReadAt(uint64_t offset, void* data, size_t length, int* errorNumber) const {
  // out[0, done) holds the bytes read so far.
  char* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *errorNumber = got < 0 ? errno : 0;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

MemoryImageFile::~MemoryImageFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool MemoryImageFile::Create(uint64_t size, int* errorNumber) {
  fd_ = ::memfd_create("grainmere-disk-image", MFD_CLOEXEC);
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    *errorNumber = errno;
    return false;
  }
  return true;
}

bool MemoryImageFile::WriteAt(uint64_t offset, const void* data, size_t length, int* errorNumber) {
  const char* in = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t put = ::pwrite(fd_, in + done, length - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      *errorNumber = put < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace grainmere_host
