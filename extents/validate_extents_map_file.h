// The check that an extents-map file can be used before its name is
// registered.
#ifndef GRAINMERE_EXTENTS_VALIDATE_EXTENTS_MAP_FILE_H_
#define GRAINMERE_EXTENTS_VALIDATE_EXTENTS_MAP_FILE_H_

#include "logging/log_sink.h"
#include "protocol/protocol_manager.h"

namespace grainmere {

// True when `path` names a non-empty file that opens for exclusive
// read/write access; false otherwise, with the failure and the last-error
// code logged to `log` (level 6). Leaves nothing open; takes no lock.
// Throws std::bad_alloc only when the POSIX path cannot be made.
bool ValidateExtentsMapFile(const LogSink& log, const WideString& path);

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_VALIDATE_EXTENTS_MAP_FILE_H_
