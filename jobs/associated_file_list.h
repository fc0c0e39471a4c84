// The block a host hands to TwSetAssociatedFiles: a count, then (type,
// offset) pairs, then the UTF-16 strings the offsets point at, each ending
// in a zero unit; all little-endian, offsets from the block's start.
#ifndef GRAINMERE_JOBS_ASSOCIATED_FILE_LIST_H_
#define GRAINMERE_JOBS_ASSOCIATED_FILE_LIST_H_

#include <cstdint>
#include <vector>

#include "protocol/protocol_manager.h"

namespace grainmere_host {

// Entry types of the list.
constexpr uint32_t kAssociatedExtentsMap = 1;
constexpr uint32_t kAssociatedVmdkName = 3;

// One entry: its type and its string.
struct AssociatedEntry {
  uint32_t type;
  WideString text;
};

// The block holding `entries` in order.
std::vector<uint8_t> BuildAssociatedFileList(const std::vector<AssociatedEntry>& entries);

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_ASSOCIATED_FILE_LIST_H_
