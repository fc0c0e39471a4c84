// Asking the system to read a file into its page cache in the background,
// ahead of the reads that will want it.
#ifndef GRAINMERE_PLATFORM_HOST_READ_AHEAD_H_
#define GRAINMERE_PLATFORM_HOST_READ_AHEAD_H_

#include <cstdint>
#include <string>

namespace grainmere_host {

// Starts reading the file at `path` into the page cache in the background
// when it holds at most `most` bytes, and returns without waiting: the
// reads that follow find its pages there instead of waiting for each in
// turn. Advice only: true when the system took it; false, and nothing
// done, when the file cannot be opened, is longer than `most`, or the
// system does not take the advice.
bool ReadAheadFile(const std::string& path, uint64_t most);

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_READ_AHEAD_H_
