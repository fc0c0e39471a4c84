/*
 * Holds a file open through a Win32 handle kept as an integer in native_. Open stores the handle,
 * Size queries it and Close gives it back. When a Win32 call fails, the last-error code it set is
 * left for the caller.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <utility>

#include "platform/exclusive_file.h"

namespace grainmere {

namespace {
HANDLE AsHandle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }
constexpr intptr_t kNoHandle = -1;
}  // namespace

bool ExclusiveFile::Open(const WideString& path) {
  // Closed first, since this object's own handle, opened with share mode 0, would make reopening
  // the same path fail.
  Close();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  native_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool ExclusiveFile::IsOpen() const { return native_ != kNoHandle && native_ != 0; }

bool ExclusiveFile::Size(uint64_t* size) const {
  *size = 0;
  if (!IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Cleared first, so that a failing call reads as size 0.
  BY_HANDLE_FILE_INFORMATION info;
  std::memset(&info, 0, sizeof(info));
  // The size comes as two 32-bit halves: high 1 and low 5 join to 4294967301.
  if (!GetFileInformationByHandle(AsHandle(native_), &info)) return false;
  *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

void ExclusiveFile::Close() {
  if (IsOpen()) CloseHandle(AsHandle(native_));
  native_ = kNoHandle;
}

}  // namespace grainmere
