// Names for scratch files in the system's temporary directory, for tools
// and tests.
#ifndef GRAINMERE_PLATFORM_TEMP_PATH_H_
#define GRAINMERE_PLATFORM_TEMP_PATH_H_

#include <string>

#include "protocol/protocol_manager.h"

namespace grainmere {

// A path in the temporary directory (GetTempPathW on Windows; $TMPDIR or
// /tmp on POSIX) that no other call in any running process gives:
// "grainmere-<process id>-<call number>-" followed by `label` (ASCII or
// UTF-8). Creates nothing. Any thread. Throws std::bad_alloc when memory
// runs out.
WideString UniqueTempFilePath(const std::string& label);

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_TEMP_PATH_H_
