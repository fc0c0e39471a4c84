// A read/write memory mapping of a whole file held by an ExclusiveFile:
// the mapping object and the view of it. Changes made through the view
// reach the file itself.
#ifndef GRAINMERE_PLATFORM_FILE_MAPPING_H_
#define GRAINMERE_PLATFORM_FILE_MAPPING_H_

#include <cstddef>
#include <cstdint>

#include "platform/exclusive_file.h"

namespace grainmere {

// Move-only owner of the mapping object of one file; closes it in the
// destructor. Windows: CreateFileMappingW with PAGE_READWRITE, maximum size
// 0 (the file's size), no name. POSIX: a duplicate of the file's descriptor
// and the size to map, so that, as on Windows, the file stays held until
// the mapping is closed too. Not thread-safe.
class FileMapping {
 public:
  // No mapping held.
  FileMapping() = default;
  // Closes the mapping if one is held.
  ~FileMapping();
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Makes the mapping object of the whole of `file`, closing any mapping
  // held before. False, with nothing held and the thread's last-error code
  // set, when it cannot be made: among others for an empty file (1006 on
  // Windows, 87 on POSIX) and, on POSIX, for a file too large for the
  // address space (8).
  bool Create(const ExclusiveFile& file);

  // True while a mapping object is held.
  bool IsOpen() const;

  // Closes the mapping object if one is held. Views made from it stay valid
  // until they are unmapped.
  void Close();

  // For MappedView only: the platform's handle and the bytes to map.
  intptr_t native() const { return native_; }
  size_t length() const { return length_; }

 private:
  // A HANDLE (null when none) or a descriptor (-1 when none).
  intptr_t native_ = -1;
  // POSIX: the file's size when the mapping was made. Windows: unused, 0.
  size_t length_ = 0;
};

// Move-only owner of one read/write view of a whole FileMapping; unmaps it
// in the destructor. Windows: MapViewOfFile with FILE_MAP_ALL_ACCESS,
// offset 0, length 0. POSIX: mmap with PROT_READ | PROT_WRITE and
// MAP_SHARED. Not thread-safe.
class MappedView {
 public:
  // No view held; data() is null.
  MappedView() = default;
  // Unmaps the view if one is held.
  ~MappedView();
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  // Maps the whole of `mapping`, unmapping any view held before. False,
  // with data() null and the thread's last-error code set, when it cannot.
  bool Map(const FileMapping& mapping);

  // The first byte of the file in memory, or null when no view is held.
  // data()[0, file size) are the file's bytes; writes reach the file.
  unsigned char* data() const { return data_; }

  // Unmaps the view if one is held; afterwards data() is null.
  void Unmap();

 private:
  unsigned char* data_ = nullptr;  // base of the view, or null
  size_t length_ = 0;              // POSIX: bytes mapped. Windows: unused, 0.
};

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_FILE_MAPPING_H_
