/*
 * Turns errno values into Windows error numbers and stores them as the thread's last-error code.
 * The switch does the translation and both setters go through it; the path form first looks at the
 * parent directory, to tell a missing directory from a missing file.
 */
#include "platform/errno_mapping.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/last_error.h"

namespace grainmere {

uint32_t WindowsErrorFromErrno(int err) {
  switch (err) {
    case ENOENT: return 2;          // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;         // ERROR_PATH_NOT_FOUND
    case EMFILE:
    case ENFILE: return 4;          // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return 5;           // ERROR_ACCESS_DENIED
    case EBADF: return 6;           // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;          // ERROR_NOT_ENOUGH_MEMORY
    case EWOULDBLOCK: return 32;    // ERROR_SHARING_VIOLATION
    case EEXIST: return 80;         // ERROR_FILE_EXISTS
    case EINVAL: return 87;         // ERROR_INVALID_PARAMETER
    case ENOSPC: return 112;        // ERROR_DISK_FULL
    case EBUSY: return 170;         // ERROR_BUSY
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EIO: return 1117;          // ERROR_IO_DEVICE
    case ELOOP: return 1921;        // ERROR_CANT_RESOLVE_FILENAME
    default: return 31;             // ERROR_GEN_FAILURE
  }
}

void SetLastErrorFromErrno(int err) { SetLastErrorCode(WindowsErrorFromErrno(err)); }

void SetLastErrorFromPathErrno(int err, const std::string& path) {
  if (err == ENOENT) {
    size_t slash = path.find_last_of('/');
    // A path without a slash, or with only the leading one, has no separate directory to look at:
    // "/f" keeps 2. For "/x/y/f" the last slash is at 4 and "/x/y" is tested.
    if (slash != std::string::npos && slash != 0) {
      struct stat info;
      const std::string directory = path.substr(0, slash);
      // stat may overwrite errno, which does no harm here because err holds its own copy.
      if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        SetLastErrorCode(3);  // ERROR_PATH_NOT_FOUND
        return;
      }
    }
  }
  SetLastErrorFromErrno(err);
}

}  // namespace grainmere
