#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/errno_mapping.h"
#include "platform/exclusive_file.h"
#include "platform/last_error.h"
#include "platform/posix_path.h"

namespace grainmere {

namespace {
constexpr intptr_t kNoHandle = -1;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorSharingViolation = 32;
// Opens after the first, each made when the file at the path changed while
// the lock was being taken.
constexpr int kMaxOpenAttempts = 8;
}  // namespace

bool ExclusiveFile::Open(const WideString& path) {
  Close();
  std::string utf8;
  if (!PosixPathFromWide(path, &utf8)) return false;
  for (int attempt = 0;; ++attempt) {
    int fd;
    do {
      fd = ::open(utf8.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      SetLastErrorFromPathErrno(errno, utf8);
      return false;
    }
    // The lock belongs to this open file description: a second exclusive
    // open, even in this process, finds it taken and fails with EWOULDBLOCK.
    // A removal may have taken the lock and unlinked the file between the
    // open and the lock; the file held would then be one no longer at the
    // path. The path is opened afresh: gone, it gives 2, as on Windows; a
    // file that keeps being replaced gives up as held by another.
    const PathLock lock = LockAtPath(utf8, fd, true);
    if (lock == PathLock::kFailed) return false;
    if (lock == PathLock::kLocked) {
      native_ = fd;
      SetLastErrorCode(0);
      return true;
    }
    if (attempt == kMaxOpenAttempts) {
      SetLastErrorCode(kErrorSharingViolation);
      return false;
    }
  }
}

bool ExclusiveFile::IsOpen() const { return native_ >= 0; }

bool ExclusiveFile::Size(uint64_t* size) const {
  *size = 0;
  if (!IsOpen()) {
    SetLastErrorCode(kErrorInvalidHandle);
    return false;
  }
  struct stat info;
  if (::fstat(static_cast<int>(native_), &info) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

void ExclusiveFile::Close() {
  // The lock goes with the last descriptor of the open file description.
  if (IsOpen()) ::close(static_cast<int>(native_));
  native_ = kNoHandle;
}

}  // namespace grainmere
