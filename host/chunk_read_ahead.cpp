/*
 * Reads and decodes a recipe's chunks ahead of a reader that asks for them in recipe order. Refill
 * groups chunks whose entries lie back to back in one pack into runs, one read each, and queues
 * them as pool jobs, or executes them at once when there are no workers. Take waits for the front
 * run and hands out a pointer into its decoded bytes, or returns false so that the caller gets the
 * chunk another way. DropFront recycles a run once the pool and the hasher are done with its
 * buffers.
 */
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
      // A failed or short read marks every chunk of the run unsound, while a bad entry spoils only
      // its own chunk, since at and starts[i] do not depend on the decoding.
      sound[i] =
          read && PackStore::DecodeEntry(bytes.data() + at, chunk.location, chunk.hash,
                                         (*decoders)[worker].get(), decoded.data() + starts[i]);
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
  // decoded[starts[i], starts[i] + rawBytes) holds chunk first + i.
  std::vector<uint8_t> decoded;
  std::vector<size_t> starts;
  std::vector<char> sound;  // sound[i]: chunk first + i matched its hash
  uint64_t keepFor = 0;     // the hasher's ticket for its bytes; 0: none
};

ChunkReadAhead::ChunkReadAhead(IngestWorkers* workers, PackStore* packs,
                               const std::vector<RecipeChunk>* recipe, ContentHasher* hasher)
    : workers_(workers),
      packs_(packs),
      recipe_(recipe),
      hasher_(hasher),
      decoders_(workers != nullptr ? &workers->decoders : &ownDecoders_),
      maxRuns_(workers != nullptr ? workers->pool.threads() + 2 : 1) {
  if (workers == nullptr) ownDecoders_.emplace_back(new ChunkDecoder());
}

ChunkReadAhead::~ChunkReadAhead() {
  while (!runs_.empty()) DropFront();
}

void ChunkReadAhead::DropFront() {
  Run* run = runs_.front().get();
  if (workers_ != nullptr) workers_->pool.Wait(run);
  // The hasher may still be reading the decoded bytes after the reader has moved on, so the run
  // must not reach spare_, where Refill would overwrite it, before its latest ticket is through.
  if (hasher_ != nullptr) hasher_->Wait(run->keepFor);
  run->keepFor = 0;
  spare_.push_back(std::move(runs_.front()));
  runs_.pop_front();
}

bool ChunkReadAhead::Take(size_t index, const uint8_t** data) {
  *data = nullptr;
  // Runs wholly before `index` are done with; a jump elsewhere drops all.
  while (!runs_.empty() &&
         (runs_.front()->first + runs_.front()->count <= index || runs_.front()->first > index))
    DropFront();
  if (runs_.empty()) next_ = index;
  Refill();
  // The front run starts past index when this chunk's pack offered no file to read ahead and
  // Refill skipped it.
  if (runs_.empty() || runs_.front()->first > index) return false;
  Run* run = runs_.front().get();
  if (workers_ != nullptr) workers_->pool.Wait(run);
  size_t i = index - run->first;
  if (!run->sound[i]) return false;
  *data = run->decoded.data() + run->starts[i];
  return true;
}

void ChunkReadAhead::KeepFor(size_t index, uint64_t ticket) {
  for (auto& run : runs_) {
    if (index >= run->first && index - run->first < run->count) {
      if (ticket > run->keepFor) run->keepFor = ticket;
      return;
    }
  }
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
    run->decoders = decoders_;
    run->first = next_;
    run->file = file;
    run->offset = start.offset;
    run->starts.clear();
    // Chunks join the run while their entries follow each other.
    uint64_t end = start.offset;
    size_t rawBytes = 0;
    size_t count = 0;
    while (next_ + count < recipe.size()) {
      const ChunkLocation& at = recipe[next_ + count].location;
      uint64_t entryEnd = at.offset + kPackEntryHeaderBytes + at.storedBytes;
      // The first entry passes whatever its size, so a run is never empty and next_ advances. Two
      // entries with raw sizes 4096 and 8192 give starts of 0 and 4096, and rawBytes ends at
      // 12288.
      if (at.pack != start.pack || at.offset != end ||
          (count > 0 && entryEnd - start.offset > kReadAheadBytes))
        break;
      run->starts.push_back(rawBytes);
      rawBytes += at.rawBytes;
      end = entryEnd;
      ++count;
    }
    run->count = count;
    run->bytes.resize(static_cast<size_t>(end - start.offset));
    run->decoded.resize(rawBytes);
    run->sound.assign(count, 0);
    next_ += count;
    if (workers_ != nullptr)
      workers_->pool.Start(run.get(), 1);
    else
      run->RunItem(0, 0);
    // Only the unique_ptr moves; the Run stays at the address the pool was given.
    runs_.push_back(std::move(run));
  }
}

}  // namespace grainmere_host
