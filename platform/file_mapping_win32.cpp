/*
 * Maps a whole file into memory through a Win32 mapping object and a view of it. Create makes the
 * object from the file's handle, and Map makes the view from the object. Windows works out the
 * sizes itself, so length_ stays 0 in both classes.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <utility>

#include "platform/file_mapping.h"

namespace grainmere {

namespace {
HANDLE AsHandle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }
// CreateFileMappingW answers null on failure; INVALID_HANDLE_VALUE is
// treated as no handle too.
bool IsHandle(intptr_t native) { return native != 0 && native != -1; }
}  // namespace

bool FileMapping::Create(const ExclusiveFile& file) {
  Close();
  if (!file.IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  HANDLE h = CreateFileMappingW(AsHandle(file.native()), nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  native_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool FileMapping::IsOpen() const { return IsHandle(native_); }

void FileMapping::Close() {
  if (IsOpen()) CloseHandle(AsHandle(native_));
  // Back to -1, the value a new object starts with; IsOpen takes it as no handle, so a second
  // Close does nothing.
  native_ = -1;
  length_ = 0;
}

bool MappedView::Map(const FileMapping& mapping) {
  Unmap();
  if (!mapping.IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  void* base = MapViewOfFile(AsHandle(mapping.native()), FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (base == nullptr) return false;
  data_ = static_cast<unsigned char*>(base);
  return true;
}

void MappedView::Unmap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  length_ = 0;
}

}  // namespace grainmere
