#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/errno_mapping.h"
#include "platform/file_removal.h"
#include "platform/last_error.h"
#include "platform/posix_path.h"

namespace grainmere {

namespace {
// Opens after the first, each made when the file at the path changed while
// the lock was being taken.
constexpr int kMaxRemoveAttempts = 8;
constexpr uint32_t kErrorSharingViolation = 32;
}  // namespace

bool RemoveFileAtPath(const WideString& path) {
  std::string utf8;
  if (!PosixPathFromWide(path, &utf8)) return false;
  for (int attempt = 0;; ++attempt) {
    // Taking the lock that ExclusiveFile takes tells whether someone holds
    // the file. O_NOFOLLOW leaves a symbolic link to the unlink alone, and
    // O_NONBLOCK keeps a FIFO from blocking the open.
    int fd;
    do {
      fd = ::open(utf8.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      SetLastErrorFromPathErrno(errno, utf8);
      return false;
    }
    // Any other open failure (no read permission, a link) leaves the answer
    // to unlink, which needs only the directory's permission.
    // The file locked must still be the one at the path: another removal
    // may have unlinked it, and a new file taken its name, between the
    // open and the lock. That new file may be held, so it is locked first;
    // a name that keeps changing is left alone, as held by another.
    if (fd >= 0) {
      const PathLock lock = LockAtPath(utf8, fd, false);
      if (lock == PathLock::kFailed) return false;
      if (lock == PathLock::kReplaced) {
        if (attempt < kMaxRemoveAttempts) continue;
        SetLastErrorCode(kErrorSharingViolation);
        return false;
      }
    }
    bool removed = ::unlink(utf8.c_str()) == 0;
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!removed) SetLastErrorFromPathErrno(err, utf8);
    return removed;
  }
}

}  // namespace grainmere
