/*
 * Opens the file by handle and moves its bytes with WriteFile or ReadFile until none are left. A
 * failure returns at once, its last-error code coming from the system call itself, with no
 * translation. ScopedFile closes the handle on the way out.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/whole_file.h"

namespace grainmere {

namespace {
// Closes a CreateFileW handle at the end of a scope.
class ScopedFile {
 public:
  explicit ScopedFile(HANDLE h) : h_(h) {}
  ~ScopedFile() {
    if (valid()) CloseHandle(h_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null; neither is closed.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};
}  // namespace

bool WriteWholeFile(const WideString& path, const std::vector<uint8_t>& bytes) {
  // Others may open the file for reading during the write, but not for writing.
  ScopedFile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // At most 1 MiB a call, well within a DWORD.
    size_t left = bytes.size() - done;
    // A file of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    DWORD chunk = static_cast<DWORD>(left > (1u << 20) ? (1u << 20) : left);
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) return false;
    // Advances by what was really written, so a short write continues from there.
    done += written;
  }
  return true;
}

bool ReadWholeFile(const WideString& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  ScopedFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  unsigned char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr)) return false;
    // Success with zero bytes is how ReadFile marks the end of a file.
    if (got == 0) return true;
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
}

}  // namespace grainmere
