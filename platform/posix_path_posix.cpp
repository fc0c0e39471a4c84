/*
 * Turns a wide path into the exact bytes for a POSIX call, and confirms that a lock was won on the
 * file the path still names. Conversion runs only after each unit has been checked, so the shared
 * converter's U+FFFD replacement never comes into play. Failures set the thread's last-error code,
 * except for a replaced path, which the return value alone reports.
 */
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/errno_mapping.h"
#include "platform/last_error.h"
#include "platform/posix_path.h"
#include "platform/utf8.h"

namespace grainmere {

namespace {
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorInvalidName = 123;

// True when every unit is non-zero and every surrogate is half of a pair.
bool IsExactlyConvertible(const WideString& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    uint32_t u = static_cast<uint16_t>(path[i]);
    if (u == 0) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == path.size()) return false;
      uint32_t lo = static_cast<uint16_t>(path[i + 1]);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      // Steps over the low half, which the test above would otherwise refuse as unpaired: D83D
      // DE00 passes as one pair.
      ++i;
    }
  }
  return true;
}
}  // namespace

bool PosixPathFromWide(const WideString& path, std::string* out) {
  out->clear();
  if (path.empty()) {
    SetLastErrorCode(kErrorPathNotFound);
    return false;
  }
  if (!IsExactlyConvertible(path)) {
    SetLastErrorCode(kErrorInvalidName);
    return false;
  }
  *out = WideToUtf8String(path.data(), path.size());
  return true;
}

PathLock LockAtPath(const std::string& path, int fd, bool followLink) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so the value is saved first.
    int err = errno;
    ::close(fd);
    SetLastErrorFromErrno(err);
    return PathLock::kFailed;
  }
  struct stat held;
  struct stat named;
  if (::fstat(fd, &held) == 0 &&
      (followLink ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named)) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    return PathLock::kLocked;
  ::close(fd);
  return PathLock::kReplaced;
}

}  // namespace grainmere
