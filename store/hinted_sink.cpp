// The previous recipe as a hint: a window of it around the writer's offset.
#include "store/hinted_sink.h"

#include "store/log_messages.h"

namespace grainmere_host {

uint32_t HintedSink::PutChunk(const uint8_t* data, size_t n, RecipeChunk* chunk) {
  bool zero = AllZero(data, n);
  if (zero) {
    offset_ += n;
    return engine_->PutChunk(data, n, chunk);
  }
  ChunkHash hash = HashChunk(data, n);
  if (Hint(n, hash, chunk)) return 0;
  return engine_->PutNamedChunk(data, n, false, hash, chunk);
}

uint32_t HintedSink::FindNamedChunk(size_t n, bool zero, const ChunkHash& hash, RecipeChunk* chunk,
                                    bool* found) {
  if (zero) {
    offset_ += n;
    return engine_->FindNamedChunk(n, zero, hash, chunk, found);
  }
  if (Hint(n, hash, chunk)) {
    *found = true;
    return 0;
  }
  return engine_->FindNamedChunk(n, zero, hash, chunk, found);
}

bool HintedSink::ReadPart() {
  if (ended_) return false;
  std::vector<RecipeChunk> part;
  std::string error;
  int64_t next = 0;
  if (!index_->LoadRecipePart(file_, nextSeq_, part_, &part, &next, &error)) {
    log_->Format(kLogWarning, kMsgHintUnusable, error.c_str());
    ended_ = true;
    return false;
  }
  nextSeq_ = next;
  if (part.size() < part_) ended_ = true;
  for (const RecipeChunk& chunk : part) {
    window_.push_back({chunk, endStart_});
    if (named_ && chunk.chunkId != 0) byName_[chunk.hash] = end_;
    endStart_ += chunk.location.rawBytes;
    ++end_;
  }
  return !part.empty();
}

bool HintedSink::Hint(size_t n, const ChunkHash& hash, RecipeChunk* chunk) {
  const uint64_t at = offset_;
  offset_ += n;
  // The cursor moves to the previous chunk that ends past `at`, reading
  // the previous recipe as far as that, and a part beyond it.
  for (;;) {
    while (cursor_ < end_ && At(cursor_).start + At(cursor_).chunk.location.rawBytes <= at)
      ++cursor_;
    if (end_ - cursor_ >= part_ || !ReadPart()) break;
  }
  // Chunks more than two parts behind are dropped.
  while (first_ + 2 * part_ < cursor_ && !window_.empty()) {
    if (named_) {
      auto named = byName_.find(window_.front().chunk.hash);
      if (named != byName_.end() && named->second == first_) byName_.erase(named);
    }
    window_.pop_front();
    ++first_;
  }
  const Previous* hit = nullptr;
  if (cursor_ < end_ && At(cursor_).start == at && At(cursor_).chunk.hash == hash) {
    hit = &At(cursor_);
    // A long run of chunks where they were needs no table of names.
    if (named_ && ++inPlace_ >= 2 * part_) {
      byName_.clear();
      named_ = false;
    }
  } else {
    inPlace_ = 0;
    if (!named_) {
      // Something changed or moved: the window's chunks by name, kept
      // while chunks are not where they were.
      for (uint64_t p = first_; p < end_; ++p)
        if (At(p).chunk.chunkId != 0) byName_[At(p).chunk.hash] = p;
      named_ = true;
    }
    auto named = byName_.find(hash);
    if (named != byName_.end()) hit = &At(named->second);
  }
  if (hit == nullptr || hit->chunk.chunkId == 0 || hit->chunk.location.rawBytes != n) return false;
  *chunk = hit->chunk;
  ++counters_->chunksExisting;
  return true;
}

}  // namespace grainmere_host
