/*
 * Maps a whole file into memory in two steps. FileMapping::Create duplicates the file's descriptor
 * and records its size; MappedView::Map then passes both to mmap. Each object releases only what
 * it owns, so the descriptor and the view can go in either order.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/errno_mapping.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"

namespace grainmere {

namespace {
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
}  // namespace

bool FileMapping::Create(const ExclusiveFile& file) {
  Close();
  if (!file.IsOpen()) {
    SetLastErrorCode(kErrorInvalidHandle);
    return false;
  }
  int fd = static_cast<int>(file.native());
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (info.st_size <= 0) {
    // Nothing to map: mmap refuses a length of 0 with EINVAL.
    SetLastErrorFromErrno(EINVAL);
    return false;
  }
  // Matters where size_t is narrower than the file size type: with a 32-bit size_t, the cast below
  // would cut 5 GiB to 1 GiB.
  if (static_cast<uintmax_t>(info.st_size) > std::numeric_limits<size_t>::max()) {
    SetLastErrorCode(kErrorNotEnoughMemory);
    return false;
  }
  // The duplicate shares the open file description and with it the lock,
  // which lasts until the last descriptor is closed.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  native_ = copy;
  length_ = static_cast<size_t>(info.st_size);
  return true;
}

bool FileMapping::IsOpen() const { return native_ >= 0; }

void FileMapping::Close() {
  if (IsOpen()) ::close(static_cast<int>(native_));
  native_ = -1;
  length_ = 0;
}

bool MappedView::Map(const FileMapping& mapping) {
  Unmap();
  if (!mapping.IsOpen()) {
    SetLastErrorCode(kErrorInvalidHandle);
    return false;
  }
  // Maps the length recorded by Create; a change of the file's size since then is not noticed
  // here.
  void* base = ::mmap(nullptr, mapping.length(), PROT_READ | PROT_WRITE, MAP_SHARED,
                      static_cast<int>(mapping.native()), 0);
  if (base == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  data_ = static_cast<unsigned char*>(base);
  // Kept in the view itself, because munmap needs the length and the mapping may be closed by
  // then.
  length_ = mapping.length();
  return true;
}

void MappedView::Unmap() {
  if (data_ != nullptr) ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

}  // namespace grainmere
