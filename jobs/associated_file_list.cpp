/*
 * Sizes the block up front, then fills the table and the strings in one pass over the entries.
 */
#include "jobs/associated_file_list.h"

#include "protocol/little_endian.h"

namespace grainmere_host {

std::vector<uint8_t> BuildAssociatedFileList(const std::vector<AssociatedEntry>& entries) {
  // With two entries the table takes 20 bytes, so the first string starts at 20; if it has 3
  // units, the second starts at 28.
  size_t tableBytes = 4 + 8 * entries.size();
  size_t total = tableBytes;
  for (const AssociatedEntry& entry : entries) total += 2 * (entry.text.size() + 1);
  std::vector<uint8_t> block(total, 0);
  grainmere::WriteUint32LE(block.data(), static_cast<uint32_t>(entries.size()));
  size_t at = tableBytes;
  for (size_t i = 0; i < entries.size(); ++i) {
    grainmere::WriteUint32LE(block.data() + 4 + 8 * i, entries[i].type);
    grainmere::WriteUint32LE(block.data() + 8 + 8 * i, static_cast<uint32_t>(at));
    for (WideChar unit : entries[i].text) {
      block[at] = static_cast<uint8_t>(unit & 0xFF);
      block[at + 1] = static_cast<uint8_t>((unit >> 8) & 0xFF);
      at += 2;
    }
    // Already zero from the block's initial fill, so skipping it is enough.
    at += 2;  // the zero unit
  }
  return block;
}

}  // namespace grainmere_host
