// Whole-file reads and writes by wide path, for tools and tests that
// prepare and inspect files of the local file system.
#ifndef GRAINMERE_PLATFORM_WHOLE_FILE_H_
#define GRAINMERE_PLATFORM_WHOLE_FILE_H_

#include <cstdint>
#include <vector>

#include "protocol/protocol_manager.h"

namespace grainmere {

// Creates or truncates `path` and writes bytes[0, size) into it. False,
// with the thread's last-error code set, when the file cannot be opened
// (32 among others while an ExclusiveFile holds it on Windows) or written.
bool WriteWholeFile(const WideString& path, const std::vector<uint8_t>& bytes);

// Reads the whole file `path` into *bytes (cleared at entry). Opens with
// read and write sharing, so it fails with 32 on Windows while an
// ExclusiveFile holds the file. False, with the last-error code set, when
// the file cannot be opened or read.
bool ReadWholeFile(const WideString& path, std::vector<uint8_t>* bytes);

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_WHOLE_FILE_H_
