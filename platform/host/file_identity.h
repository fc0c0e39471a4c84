// What identifies a local file's content without reading it: where it is,
// which file of which file system it is, its size and the times its data
// and its metadata last changed. Two looks at one path that give the same
// identity saw the same content, unless something set the times back.
#ifndef GRAINMERE_PLATFORM_HOST_FILE_IDENTITY_H_
#define GRAINMERE_PLATFORM_HOST_FILE_IDENTITY_H_

#include <cstdint>
#include <string>

#include "platform/host/host_file.h"

namespace grainmere_host {

// One look at a file.
struct FileIdentity {
  std::string path;     // absolute, every symbolic link, "." and ".." resolved
  uint64_t device = 0;  // the file system's device number
  uint64_t inode = 0;   // the file's number on that file system
  uint64_t size = 0;    // bytes
  int64_t mtimeNs = 0;  // last change of its data, nanoseconds since 1970 UTC
  int64_t ctimeNs = 0;  // last change of its metadata (or data), likewise

  bool operator==(const FileIdentity& other) const {
    return path == other.path && device == other.device && inode == other.inode &&
           size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// Looks at the regular file `path`: true with *identity filled. False with
// *error (and *identity cleared) when it is missing, cannot be examined or
// is not a regular file.
bool IdentifyFile(const std::string& path, FileIdentity* identity, IoError* error);

// The wall clock as the file system stamps times, in nanoseconds since
// 1970 UTC.
int64_t WallClockNanoseconds();

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_FILE_IDENTITY_H_
