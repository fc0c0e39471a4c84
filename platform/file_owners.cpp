// Destruction and moves of the file owners, the same on both builds: each
// releases through its own Close or Unmap, which the platform halves give.
#include <cstdint>
#include <utility>

#include "platform/exclusive_file.h"
#include "platform/file_mapping.h"

namespace grainmere {

namespace {
constexpr intptr_t kNoHandle = -1;  // the stored value of "no handle"
}  // namespace

ExclusiveFile::~ExclusiveFile() { Close(); }

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : native_(std::exchange(other.native_, kNoHandle)) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = std::exchange(other.native_, kNoHandle);
  }
  return *this;
}

FileMapping::~FileMapping() { Close(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : native_(std::exchange(other.native_, -1)), length_(std::exchange(other.length_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = std::exchange(other.native_, -1);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MappedView::~MappedView() { Unmap(); }

MappedView::MappedView(MappedView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

}  // namespace grainmere
