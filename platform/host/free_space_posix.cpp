// How much room a file system has left, from statvfs.
#include "platform/host/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace grainmere_host {

// The free count is f_bavail, which leaves out blocks reserved for root, times f_frsize: 1000
// blocks of 4096 bytes give 4096000. Neither *bytes nor *readOnly is touched on failure.
bool FreeBytesAt(const std::string& path, uint64_t* bytes, bool* readOnly, IoError* error) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) {
    error->number = errno;
    error->text = "cannot ask the file system of " + path + " for its free space: " +
                  std::strerror(errno);
    return false;
  }
  *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
  *readOnly = (info.f_flag & ST_RDONLY) != 0;
  return true;
}

}  // namespace grainmere_host
