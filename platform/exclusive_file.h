// A file of the local file system held open for read/write access with no
// sharing, so that nothing else opens or deletes it while it is held.
#ifndef GRAINMERE_PLATFORM_EXCLUSIVE_FILE_H_
#define GRAINMERE_PLATFORM_EXCLUSIVE_FILE_H_

#include <cstdint>

#include "protocol/protocol_manager.h"

namespace grainmere {

// Move-only owner of one open file handle; closes it in the destructor.
// Windows: CreateFileW with GENERIC_READ | GENERIC_WRITE, share mode 0,
// OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL; both INVALID_HANDLE_VALUE and null
// count as no handle. POSIX: open(O_RDWR) plus flock(LOCK_EX | LOCK_NB),
// which excludes every other exclusive open and the deletion service of
// this folder (RemoveFileAtPath), in this process and in others; plain
// opens by programs that take no lock are not kept out. Not thread-safe:
// one owner uses an object at a time.
class ExclusiveFile {
 public:
  // No file held.
  ExclusiveFile() = default;
  // Closes the handle if one is held.
  ~ExclusiveFile();
  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // Opens the existing file `path`, closing any handle held before. True on
  // success, with the thread's last-error code set to 0. False, with no
  // handle held and the last-error code set, when the file is missing (2),
  // its directory is missing (3), access is denied (5), another holder has
  // it (32), or the path cannot be used (123 on POSIX, see posix_path.h).
  // Throws std::bad_alloc only on POSIX, when the UTF-8 path cannot be made.
  bool Open(const WideString& path);

  // True while a handle is held.
  bool IsOpen() const;

  // The file's size in bytes (GetFileInformationByHandle; fstat). *size is
  // set to 0 at entry; false, with the last-error code set, when the size
  // cannot be read or no handle is held.
  bool Size(uint64_t* size) const;

  // Closes the handle if one is held; afterwards IsOpen() is false.
  void Close();

  // The platform's handle (a HANDLE on Windows, a descriptor on POSIX), for
  // the other services of this folder only.
  intptr_t native() const { return native_; }

 private:
  // A HANDLE or a descriptor; -1 (INVALID_HANDLE_VALUE) when none is held.
  intptr_t native_ = -1;
};

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_EXCLUSIVE_FILE_H_
