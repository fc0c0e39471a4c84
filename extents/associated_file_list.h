// The reader of an AssociatedFileList, the self-relative block passed to
// TwSetAssociatedFiles: at byte 0 the unsigned 32-bit count; entry i at
// byte 4 + 8 * i with its type (unsigned 32-bit) and at 8 + 8 * i the byte
// offset, from the block's start, of its string (UTF-16 units up to a zero
// unit). All fields little-endian; nothing is assumed about alignment.
//
// The block carries no length. Its offsets are trusted as the host's own
// memory: the reader follows count and every offset wherever they lead, so
// a block that does not hold what its count and offsets promise is read
// past its end. Only the host may hand one over.
#ifndef GRAINMERE_EXTENTS_ASSOCIATED_FILE_LIST_H_
#define GRAINMERE_EXTENTS_ASSOCIATED_FILE_LIST_H_

#include <cstdint>

#include "protocol/protocol_manager.h"

namespace grainmere {

// Entries are indexed with 16 bits, so no list holds more.
constexpr uint32_t kMaxAssociatedEntries = 65535;

// The entry types that carry a string; any other type is skipped.
constexpr uint32_t kEntryExtentsMapPath = 1;  // path of the extents-map file
constexpr uint32_t kEntryFurtherName = 2;     // a further file name, not used
constexpr uint32_t kEntryVmdkName = 3;        // the VMDK name as given to Create

// The strings of one list, copied out of the block. Where a type occurs
// more than once the last entry counts; a type that does not occur gives
// the empty string.
struct AssociatedFiles {
  WideString extentsMapPath;  // type 1
  WideString furtherName;     // type 2
  WideString vmdkName;        // type 3
};

// Reads the block at `block` (not null) into *files, set to empty strings
// at entry; *count receives the block's count. False, with nothing read
// beyond the count, when the count exceeds kMaxAssociatedEntries. Keeps no
// reference to the block. Throws std::bad_alloc when a copy cannot be made.
bool ReadAssociatedFileList(const void* block, uint32_t* count, AssociatedFiles* files);

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_ASSOCIATED_FILE_LIST_H_
