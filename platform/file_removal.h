// Deletion of a file of the local file system.
#ifndef GRAINMERE_PLATFORM_FILE_REMOVAL_H_
#define GRAINMERE_PLATFORM_FILE_REMOVAL_H_

#include "protocol/protocol_manager.h"

namespace grainmere {

// Deletes the file `path` (DeleteFileW on Windows; unlink on POSIX). True
// when it is gone. False, with the thread's last-error code set and the
// file left in place, when it is missing (2), its directory is missing (3),
// it is a directory or access is denied (5), or an ExclusiveFile holds it
// (32: POSIX takes the same lock as ExclusiveFile first and holds it across
// the unlink, so a held file is never deleted). A symbolic link is deleted
// itself, whatever its target. Any thread. Throws std::bad_alloc only on
// POSIX, when the UTF-8 path cannot be made.
bool RemoveFileAtPath(const WideString& path);

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_FILE_REMOVAL_H_
