/*
 * Maps a ChunkerKind to its shared chunker object and to its name, and parses names back; any kind
 * but kCdc counts as fixed.
 */
#include "chunking/chunker.h"

#include <string>

namespace grainmere_host {

const Chunker& FixedChunkerInstance();
const Chunker& CdcChunkerInstance();

const Chunker& ChunkerFor(ChunkerKind kind) {
  return kind == ChunkerKind::kCdc ? CdcChunkerInstance() : FixedChunkerInstance();
}

const char* ChunkerName(ChunkerKind kind) { return kind == ChunkerKind::kCdc ? "cdc" : "fixed"; }

bool ParseChunkerName(const std::string& text, ChunkerKind* kind) {
  if (text == "fixed") {
    *kind = ChunkerKind::kFixed;
    return true;
  }
  if (text == "cdc") {
    *kind = ChunkerKind::kCdc;
    return true;
  }
  // *kind keeps its old value here.
  return false;
}

}  // namespace grainmere_host
