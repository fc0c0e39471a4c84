// UTF-16 paths as the UTF-8 byte strings that POSIX calls take, and the
// exclusive lock on a file opened from one. Used by *_posix.cpp files only.
#ifndef GRAINMERE_PLATFORM_POSIX_PATH_H_
#define GRAINMERE_PLATFORM_POSIX_PATH_H_

#include <string>

#include "protocol/protocol_manager.h"

namespace grainmere {

// The UTF-8 form of `path` in *out. Refuses, with *out cleared and the
// thread's last-error code set, what has no exact UTF-8 form or names no
// file: an unpaired surrogate or a zero unit inside the path gives 123 (the
// Windows invalid-name number), so that no other file is ever reached by a
// lossy conversion; the empty path gives 3, as CreateFileW answers it.
// Throws std::bad_alloc when the copy cannot be made.
bool PosixPathFromWide(const WideString& path, std::string* out);

// What LockAtPath found.
enum class PathLock {
  kLocked,    // fd holds the lock and is still the file at the path
  kFailed,    // fd is closed and the thread's last-error code says why
  kReplaced,  // fd is closed: the path is gone or names another file now
};

// Takes, without waiting, the exclusive lock that ExclusiveFile holds on
// `fd`, opened from `path` (UTF-8), then checks that the path still names
// that file: the same device and inode, by stat (following a last symbolic
// link) or, with `followLink` false, by lstat. A removal or a replacement
// between the open and the lock gives kReplaced, and the caller opens the
// path afresh; a lock held by another gives kFailed with 32.
PathLock LockAtPath(const std::string& path, int fd, bool followLink);

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_POSIX_PATH_H_
