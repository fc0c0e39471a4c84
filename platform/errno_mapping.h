// The POSIX half of the platform layer reports failures as the Windows error
// numbers of the same conditions. Used by *_posix.cpp files only.
#ifndef GRAINMERE_PLATFORM_ERRNO_MAPPING_H_
#define GRAINMERE_PLATFORM_ERRNO_MAPPING_H_

#include <cstdint>
#include <string>

namespace grainmere {

// The Windows error number for the POSIX error `err`: ENOENT 2, ENOTDIR 3,
// EMFILE/ENFILE 4, EACCES/EPERM/EISDIR/EROFS 5, EBADF 6, ENOMEM 8,
// EWOULDBLOCK 32, EEXIST 80, EINVAL 87, ENAMETOOLONG 206, ENOSPC 112,
// ELOOP 1921, EBUSY 170, EIO 1117; anything else 31 (a device failure).
uint32_t WindowsErrorFromErrno(int err);

// Stores WindowsErrorFromErrno(err) as the thread's last-error code.
void SetLastErrorFromErrno(int err);

// As SetLastErrorFromErrno for a call that failed on `path` (UTF-8), except
// that ENOENT gives 3 when the directory part of the path does not exist,
// as Windows tells a missing directory (3) from a missing file (2).
void SetLastErrorFromPathErrno(int err, const std::string& path);

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_ERRNO_MAPPING_H_
