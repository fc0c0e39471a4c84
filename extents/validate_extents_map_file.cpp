// The check that an extents-map file can be used before its name is
// registered.
#include "extents/association_log.h"
#include "extents/association_messages.h"
#include "extents/validate_extents_map_file.h"
#include "platform/exclusive_file.h"
#include "platform/last_error.h"

namespace grainmere {

bool ValidateExtentsMapFile(const LogSink& log, const WideString& path) {
  bool valid = false;
  uint32_t error = 0;
  {
    // Asking for read/write access with no sharing makes a file that
    // anything else holds open fail, a loaded extents-map reader among them.
    ExclusiveFile file;
    uint64_t size = 0;
    valid = file.Open(path) && file.Size(&size) && size != 0;
    // Taken at the failure, before the close can touch it. For an empty
    // file it is what the successful open left.
    if (!valid) error = LastErrorCode();
  }  // the check leaves nothing open
  if (!valid) LogAssociationMessage(log, kLogInfo, kFmtValidationFailed, {path, error});
  return valid;
}

}  // namespace grainmere
