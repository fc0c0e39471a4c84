// ListDirectory: shows each split VMDK as one file.
#include "filter/grainmere.h"

namespace grainmere {

uint32_t Grainmere::ListDirectory(uint32_t directory, FileInfoRecord** records,
                                  uint32_t* count) {
  return inner->ListDirectory(directory, records, count);
}

}  // namespace grainmere
