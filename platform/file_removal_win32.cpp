/*
 * Deletes a file through DeleteFileW, which sets the last-error code on failure.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/file_removal.h"

namespace grainmere {

bool RemoveFileAtPath(const WideString& path) { return DeleteFileW(path.c_str()) != 0; }

}  // namespace grainmere
