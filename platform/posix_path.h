// UTF-16 paths as the UTF-8 byte strings that POSIX calls take. Used by
// *_posix.cpp files only.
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

// True when `path` (UTF-8) still names the file open as `fd`: the same
// device and inode, by stat (following a last symbolic link) or, with
// `followLink` false, by lstat. False when the path is gone or names
// another file, as after a removal or a replacement that came between the
// open of `fd` and a lock taken on it.
bool PathStillNamesDescriptor(const std::string& path, int fd, bool followLink);

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_POSIX_PATH_H_
