// How much room a file system has left.
#ifndef GRAINMERE_PLATFORM_HOST_FREE_SPACE_H_
#define GRAINMERE_PLATFORM_HOST_FREE_SPACE_H_

#include <cstdint>
#include <string>

#include "platform/host/host_file.h"

namespace grainmere_host {

// The bytes an unprivileged user may still write on the file system that
// holds `path` (which must exist) into *bytes, and whether it is mounted
// read-only into *readOnly; true on success, false with *error when the
// file system cannot be asked.
bool FreeBytesAt(const std::string& path, uint64_t* bytes, bool* readOnly, IoError* error);

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_FREE_SPACE_H_
