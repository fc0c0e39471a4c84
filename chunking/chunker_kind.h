// The ways a store can cut file bytes into chunks.
#ifndef GRAINMERE_CHUNKING_CHUNKER_KIND_H_
#define GRAINMERE_CHUNKING_CHUNKER_KIND_H_

#include <string>

namespace grainmere_host {

// How a store cuts file bytes into chunks; chosen when the store is made and
// kept with it.
enum class ChunkerKind {
  kFixed,  // 8 KiB chunks counted from the file start or the last segment end
  kCdc,    // content-defined: 2 KiB minimum, 8 KiB average, 64 KiB maximum
};

// "fixed" or "cdc".
const char* ChunkerName(ChunkerKind kind);
// Parses "fixed" or "cdc"; false for anything else.
bool ParseChunkerName(const std::string& text, ChunkerKind* kind);

}  // namespace grainmere_host

#endif  // GRAINMERE_CHUNKING_CHUNKER_KIND_H_
