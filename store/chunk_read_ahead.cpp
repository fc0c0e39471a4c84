#include "store/chunk_read_ahead.h"

#include <atomic>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "store/aligned_bytes.h"

namespace grainmere_host {
namespace {

// Runs read ahead by a read-ahead's own thread (with no workers).
constexpr size_t kOwnRuns = 4;
// With workers: runs whose pack bytes are being read at once, on threads
// of their own that mostly wait for the disk, so that the workers only
// decode and check and the disk has several reads to work on.
constexpr unsigned kReadThreads = 4;
// A recipe of fewer bytes than this is read with no threads of its own:
// making them would cost more than the reads they would overlap.
constexpr uint64_t kReadThreadsFrom = 8 * kReadAheadBytes;

}  // namespace

// Chunks [first, first + count) of the recipe, whose entries fill the pack
// bytes [offset, offset + length) of the object `key`. Where the backend
// reads past its cache, they are read that way, which costs the kernel no
// pages; else, or when that read fails, through the cache.
struct ChunkReadAhead::Run final : PoolJob {
  // Reads the run's pack bytes on a reading thread, then hands the run to
  // the workers to decode.
  struct Reading final : PoolJob {
    void RunItem(size_t, unsigned) override {
      run->entries = run->ReadOrNull();
      try {
        decodePool->Start(run, 1);
      } catch (const std::bad_alloc&) {
        // Not decoded: every chunk stays unsound, and the reader reads
        // each one itself.
      }
    }
    Run* run = nullptr;
    WorkerPool* decodePool = nullptr;
  };

  void RunItem(size_t, unsigned worker) override {
    if (readFirst) entries = ReadOrNull();
    Decode(worker);
  }

  const uint8_t* ReadOrNull() {
    try {
      return Read();
    } catch (const std::bad_alloc&) {
      // No room to read the run into: every chunk stays unsound, and the
      // reader reads each one itself.
      return nullptr;
    }
  }

  void Decode(unsigned worker) {
    // Chunks of one frame entry decode it once: it is kept under this
    // read's token.
    const uint64_t token = NewDecodeToken();
    for (size_t i = 0; i < count; ++i) {
      const RecipeChunk& chunk = (*recipe)[first + i];
      sound[i] = entries != nullptr &&
                 PackStore::DecodeEntry(entries + (chunk.location.offset - offset), chunk.location,
                                        chunk.hash, (*decoders)[worker].get(),
                                        decoded.data() + starts[i], token);
    }
  }

  // The run's entries read into `bytes`; null when they cannot be read.
  const uint8_t* Read() {
    grainmere_backends::BackendError ignored;
    size_t got = 0;
    if (*uncached) {
      const uint8_t* data = nullptr;
      if (backend->GetUncached(key, offset, length, &uncachedBytes, &data, &got, &ignored) &&
          got == length)
        return data;
      // Where the backend cannot, later runs go through the cache at once.
      if (ignored.kind == grainmere_backends::BackendErrorKind::kNotSupported) *uncached = false;
    }
    bytes.resize(length);
    if (backend->Get(key, offset, bytes.data(), length, &got, &ignored) && got == length)
      return bytes.data();
    return nullptr;
  }

  Reading reading;
  // True when the run is read on the worker that decodes it (no reading
  // threads); else `reading` reads it first.
  bool readFirst = true;
  const uint8_t* entries = nullptr;  // the run's pack bytes read; null: none
  const std::vector<RecipeChunk>* recipe = nullptr;
  std::vector<std::unique_ptr<ChunkDecoder>>* decoders = nullptr;
  size_t first = 0;
  size_t count = 0;
  grainmere_backends::Backend* backend = nullptr;
  std::string key;  // the pack's
  // False once the backend answered that it cannot read past its cache;
  // shared by the read-ahead's runs (a word each thread may write).
  std::atomic<bool>* uncached = nullptr;
  uint64_t offset = 0;
  size_t length = 0;
  grainmere_backends::UncachedBuffer uncachedBytes;
  AlignedBytes bytes;
  // decoded[starts[i], starts[i] + rawBytes) holds chunk first + i.
  AlignedBytes decoded;  // not zeroed first: every byte is decoded into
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
      maxRuns_(workers != nullptr ? workers->pool.threads() + 2 : kOwnRuns) {
  if (workers == nullptr) {
    ownDecoders_.emplace_back(new ChunkDecoder());
    // With no workers, one thread of its own reads the runs ahead: it
    // mostly waits for the disk, so even on one core the reads overlap
    // the reader's work. Without it, runs are read as they are needed.
    try {
      ownPool_.reset(new WorkerPool(1));
    } catch (const std::system_error&) {
      maxRuns_ = 1;
    }
  }
  pool_ = workers != nullptr ? &workers->pool : ownPool_.get();
  uint64_t bytes = 0;
  for (const RecipeChunk& chunk : *recipe) bytes += chunk.location.rawBytes;
  if (workers != nullptr && bytes >= kReadThreadsFrom) {
    try {
      readPool_.reset(new WorkerPool(kReadThreads));
      maxRuns_ += kReadThreads;
    } catch (const std::system_error&) {
      // Each run is read by the worker that decodes it.
    }
  }
}

void ChunkReadAhead::Wait(Run* run) {
  if (readPool_ != nullptr) readPool_->Wait(&run->reading);
  if (pool_ != nullptr) pool_->Wait(run);
}

ChunkReadAhead::~ChunkReadAhead() {
  while (!runs_.empty()) DropFront();
  if (hasher_ != nullptr) {
    for (auto& run : hashing_) hasher_->Wait(run->keepFor);
  }
}

void ChunkReadAhead::DropFront() {
  Wait(runs_.front().get());
  // The hasher goes on with its bytes while the reader goes on; the run
  // waits for it among the hashing ones, so that the reader seldom waits.
  hashing_.push_back(std::move(runs_.front()));
  runs_.pop_front();
  while (!hashing_.empty() && (hashing_.size() > maxRuns_ || hasher_ == nullptr ||
                               hasher_->Hashed(hashing_.front()->keepFor))) {
    if (hasher_ != nullptr) hasher_->Wait(hashing_.front()->keepFor);
    hashing_.front()->keepFor = 0;
    spare_.push_back(std::move(hashing_.front()));
    hashing_.pop_front();
  }
}

bool ChunkReadAhead::Take(size_t index, const uint8_t** data) {
  *data = nullptr;
  // Runs wholly before `index` are done with; a jump elsewhere drops all.
  while (!runs_.empty() &&
         (runs_.front()->first + runs_.front()->count <= index || runs_.front()->first > index))
    DropFront();
  if (runs_.empty()) next_ = index;
  Refill();
  if (runs_.empty() || runs_.front()->first > index) return false;
  Run* run = runs_.front().get();
  Wait(run);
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
    if (!packs_->CanReadAhead(start.pack)) {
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
    run->backend = packs_->backend();
    run->key = PackStore::PackKey(start.pack);
    run->uncached = &uncached_;
    run->offset = start.offset;
    run->starts.clear();
    // Chunks join the run while their entries follow each other, or lie in
    // the entry (a frame) of the chunk before.
    uint64_t end = start.offset;
    uint64_t last = start.offset;
    size_t rawBytes = 0;
    size_t count = 0;
    while (next_ + count < recipe.size()) {
      const ChunkLocation& at = recipe[next_ + count].location;
      uint64_t entryEnd = at.offset + kPackEntryHeaderBytes + at.storedBytes;
      const bool sameEntry = count > 0 && at.offset == last && entryEnd == end;
      if (at.pack != start.pack || (at.offset != end && !sameEntry) ||
          (count > 0 && entryEnd - start.offset > kReadAheadBytes))
        break;
      last = at.offset;
      run->starts.push_back(rawBytes);
      rawBytes += at.rawBytes;
      end = entryEnd;
      ++count;
    }
    run->count = count;
    run->length = static_cast<size_t>(end - start.offset);
    run->decoded.resize(rawBytes);
    run->sound.assign(count, 0);
    next_ += count;
    // Kept before it starts: a run that a worker may be on is never freed
    // by a failed allocation here.
    Run* kept = run.get();
    runs_.push_back(std::move(run));
    kept->entries = nullptr;
    kept->readFirst = readPool_ == nullptr;
    if (readPool_ != nullptr) {
      kept->reading.run = kept;
      kept->reading.decodePool = pool_;
      readPool_->Start(&kept->reading, 1);
    } else if (pool_ != nullptr) {
      pool_->Start(kept, 1);
    } else {
      kept->RunItem(0, 0);
    }
  }
}

}  // namespace grainmere_host
