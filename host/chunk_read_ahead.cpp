#include "host/chunk_read_ahead.h"

#include <utility>

namespace grainmere_host {

// Chunks [first, first + count) of the recipe, whose entries fill the pack
// bytes [offset, offset + bytes.size()) of `file`.
struct ChunkReadAhead::Run final : PoolJob {
  void RunItem(size_t, unsigned worker) override {
    size_t got = 0;
    IoError ignored;
    bool read = file->ReadAt(offset, bytes.data(), bytes.size(), &got, &ignored) &&
                got == bytes.size();
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      const RecipeChunk& chunk = (*recipe)[first + i];
      size_t entryBytes = kPackEntryHeaderBytes + size_t{chunk.location.storedBytes};
      chunks[i].resize(chunk.location.rawBytes);
      sound[i] = read && PackStore::DecodeEntry(bytes.data() + at, chunk.location, chunk.hash,
                                                (*decoders)[worker].get(), chunks[i].data());
      at += entryBytes;
    }
  }

  const std::vector<RecipeChunk>* recipe = nullptr;
  std::vector<std::unique_ptr<ChunkDecoder>>* decoders = nullptr;
  size_t first = 0;
  size_t count = 0;
  const HostFile* file = nullptr;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> chunks;  // chunks[i]: chunk first + i
  std::vector<char> sound;                   // sound[i]: it matched its hash
};

ChunkReadAhead::ChunkReadAhead(IngestWorkers* workers, PackStore* packs,
                               const std::vector<RecipeChunk>* recipe)
    : workers_(workers), packs_(packs), recipe_(recipe),
      maxRuns_(workers->pool.threads() + 2) {}

ChunkReadAhead::~ChunkReadAhead() {
  for (auto& run : runs_) workers_->pool.Wait(run.get());
}

bool ChunkReadAhead::Take(size_t index, std::vector<uint8_t>* data) {
  // Runs wholly before `index` are done with; a jump elsewhere drops all.
  while (!runs_.empty() &&
         (runs_.front()->first + runs_.front()->count <= index || runs_.front()->first > index)) {
    workers_->pool.Wait(runs_.front().get());
    spare_.push_back(std::move(runs_.front()));
    runs_.pop_front();
  }
  if (runs_.empty()) next_ = index;
  Refill();
  if (runs_.empty() || runs_.front()->first > index) return false;
  Run* run = runs_.front().get();
  workers_->pool.Wait(run);
  size_t i = index - run->first;
  if (!run->sound[i]) return false;
  data->swap(run->chunks[i]);
  return true;
}

void ChunkReadAhead::Refill() {
  const std::vector<RecipeChunk>& recipe = *recipe_;
  while (runs_.size() < maxRuns_ && next_ < recipe.size()) {
    const ChunkLocation& start = recipe[next_].location;
    const HostFile* file = packs_->ReadAheadFile(start.pack);
    if (file == nullptr) {
      ++next_;  // read by the reader itself
      continue;
    }
    std::unique_ptr<Run> run;
    if (!spare_.empty()) {
      run = std::move(spare_.back());
      spare_.pop_back();
    } else {
      run.reset(new Run());
    }
    run->recipe = recipe_;
    run->decoders = &workers_->decoders;
    run->first = next_;
    run->file = file;
    run->offset = start.offset;
    // Chunks join the run while their entries follow each other.
    uint64_t end = start.offset;
    size_t count = 0;
    while (next_ + count < recipe.size()) {
      const ChunkLocation& at = recipe[next_ + count].location;
      uint64_t entryEnd = at.offset + kPackEntryHeaderBytes + at.storedBytes;
      if (at.pack != start.pack || at.offset != end ||
          (count > 0 && entryEnd - start.offset > kReadAheadBytes))
        break;
      end = entryEnd;
      ++count;
    }
    run->count = count;
    run->bytes.resize(static_cast<size_t>(end - start.offset));
    run->chunks.resize(count);
    run->sound.assign(count, 0);
    next_ += count;
    workers_->pool.Start(run.get(), 1);
    runs_.push_back(std::move(run));
  }
}

}  // namespace grainmere_host
