#include "store/chunk_pipeline.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace grainmere_host {
namespace {

// Chunks are handed to a worker in groups of at least this many bytes, so
// that taking an item costs little against the work in it.
constexpr size_t kGroupBytes = 64 << 10;

}  // namespace

// One batch: its bytes, its chunks, and what the workers made of them.
// Phase kNaming: item g hashes the chunks of group g. Phase kEncoding:
// item g encodes the new chunks of group g. Apart from both, the file's
// content hasher takes the batch's bytes, batches in file order.
struct ChunkPipeline::Batch final : PoolJob {
  struct Entry {
    ChunkPipeline::Span span;
    bool zero = false;
    bool isNew = false;  // not in the store when looked up
    ChunkHash hash;
    size_t out = 0;       // its encoded bytes start at encoded[out]
    uint32_t stored = 0;  // and are this long
  };
  enum class Phase { kNaming, kEncoding };

  void RunItem(size_t item, unsigned worker) override {
    for (size_t i = groups[item].first; i < groups[item].second; ++i) {
      Entry& entry = entries[i];
      const uint8_t* data = bytes.data() + entry.span.offset;
      if (phase == Phase::kNaming) {
        entry.zero = AllZero(data, entry.span.n);
        entry.hash = HashChunk(data, entry.span.n);
      } else if (entry.isNew) {
        std::string ignored;
        size_t n = (*encoders)[worker]->Encode(data, entry.span.n, encoded.data() + entry.out,
                                              &ignored);
        if (n == 0) {
          // zstd failed: the chunk is kept as it is, which is always valid.
          std::copy(data, data + entry.span.n, encoded.data() + entry.out);
          n = entry.span.n;
        }
        entry.stored = static_cast<uint32_t>(n);
      }
    }
  }

  // Splits entries into groups of about kGroupBytes, counting only the
  // chunks `wanted` says.
  template <typename Wanted>
  void Group(Wanted wanted) {
    groups.clear();
    size_t first = 0;
    size_t bytesInGroup = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (wanted(entries[i])) bytesInGroup += entries[i].span.n;
      if (bytesInGroup >= kGroupBytes) {
        groups.emplace_back(first, i + 1);
        first = i + 1;
        bytesInGroup = 0;
      }
    }
    if (bytesInGroup > 0) groups.emplace_back(first, entries.size());
  }

  std::vector<uint8_t> bytes;  // bytes[0, end) hold the batch's chunks
  size_t end = 0;
  std::vector<Entry> entries;                        // in file order
  std::vector<std::pair<size_t, size_t>> groups;     // entries [first, second)
  std::vector<uint8_t> encoded;                      // encoded new chunks
  std::vector<RecipeChunk>* recipe = nullptr;
  ContentHasher* hasher = nullptr;
  uint64_t hashTicket = 0;  // the hasher's ticket for its bytes; 0 when none
  std::vector<std::unique_ptr<ChunkEncoder>>* encoders = nullptr;
  Phase phase = Phase::kNaming;
};

IngestWorkers::IngestWorkers(unsigned threads) : pool(threads) {
  for (unsigned i = 0; i < pool.threads(); ++i) {
    encoders.emplace_back(new ChunkEncoder());
    decoders.emplace_back(new ChunkDecoder());
  }
}

ChunkPipeline::ChunkPipeline(IngestWorkers* workers, ChunkSink* sink)
    : workers_(workers), pool_(&workers->pool), sink_(sink),
      maxInFlight_(std::min<size_t>(workers->pool.threads() + 2, 8)) {}

ChunkPipeline::~ChunkPipeline() {
  for (auto& batch : inFlight_) Quiesce(batch.get());
}

void ChunkPipeline::Quiesce(Batch* batch) {
  pool_->Wait(batch);
  if (batch->hashTicket != 0) batch->hasher->Wait(batch->hashTicket);
  batch->hashTicket = 0;
}

uint32_t ChunkPipeline::Submit(std::vector<uint8_t>* bytes, size_t end,
                               const std::vector<Span>& spans, std::vector<RecipeChunk>* recipe,
                               ContentHasher* hasher) {
  if (broken_ != 0) return broken_;
  std::unique_ptr<Batch> batch;
  if (!spare_.empty()) {
    batch = std::move(spare_.back());
    spare_.pop_back();
  } else {
    batch.reset(new Batch());
  }
  batch->bytes.swap(*bytes);
  bytes->assign(batch->bytes.begin() + static_cast<std::ptrdiff_t>(end), batch->bytes.end());
  batch->end = end;
  batch->entries.clear();
  for (const Span& span : spans) {
    batch->entries.emplace_back();
    batch->entries.back().span = span;
  }
  batch->recipe = recipe;
  batch->hasher = hasher;
  batch->encoders = &workers_->encoders;
  batch->phase = Batch::Phase::kNaming;
  batch->Group([](const Batch::Entry&) { return true; });
  pool_->Start(batch.get(), batch->groups.size());
  batch->hashTicket = hasher != nullptr ? hasher->Queue(batch->bytes.data(), end) : 0;
  inFlight_.push_back(std::move(batch));
  return Advance(maxInFlight_);
}

uint32_t ChunkPipeline::Settle() {
  if (broken_ != 0) return broken_;
  return Advance(0);
}

uint32_t ChunkPipeline::LookUp(Batch* batch) {
  // Look the chunks up in order; the new ones get room to be encoded. A
  // chunk that an earlier batch still in flight also holds is found new
  // here too, and found again among the waiting chunks when it is put.
  size_t out = 0;
  for (Batch::Entry& entry : batch->entries) {
    bool found = false;
    RecipeChunk& chunk = (*batch->recipe)[entry.span.recipeIndex];
    uint32_t result = sink_->FindNamedChunk(entry.span.n, entry.zero, entry.hash, &chunk, &found);
    if (result != 0) return result;
    entry.isNew = !found;
    if (entry.isNew) {
      entry.out = out;
      out += ChunkEncoder::Bound(entry.span.n);
    }
  }
  if (batch->encoded.size() < out) batch->encoded.resize(out);
  batch->phase = Batch::Phase::kEncoding;
  batch->Group([](const Batch::Entry& entry) { return entry.isNew; });
  pool_->Start(batch, batch->groups.size());
  return 0;
}

uint32_t ChunkPipeline::Put(Batch* batch) {
  for (const Batch::Entry& entry : batch->entries) {
    if (!entry.isNew) continue;
    RecipeChunk& chunk = (*batch->recipe)[entry.span.recipeIndex];
    uint32_t result = sink_->PutEncodedChunk(entry.span.n, entry.zero, entry.hash,
                                             batch->encoded.data() + entry.out, entry.stored,
                                             &chunk);
    if (result != 0) return result;
  }
  return 0;
}

uint32_t ChunkPipeline::Advance(size_t keep) {
  while (!inFlight_.empty()) {
    uint32_t result = 0;
    bool progressed = false;
    // Every batch whose chunks are named is looked up, in file order, so
    // that the lookups of one batch overlap the encoding of those before.
    for (auto& pending : inFlight_) {
      Batch* batch = pending.get();
      if (batch->phase == Batch::Phase::kEncoding) continue;
      if (!pool_->Done(batch)) break;
      result = LookUp(batch);
      if (result != 0) break;
      progressed = true;
    }
    // The front batch, once encoded, goes into the pack.
    Batch* front = inFlight_.front().get();
    if (result == 0 && front->phase == Batch::Phase::kEncoding && pool_->Done(front)) {
      result = Put(front);
      if (result == 0) {
        Quiesce(front);
        spare_.push_back(std::move(inFlight_.front()));
        inFlight_.pop_front();
        continue;
      }
    }
    if (result != 0) {
      broken_ = result;
      for (auto& other : inFlight_) Quiesce(other.get());
      inFlight_.clear();
      return result;
    }
    if (progressed) continue;
    // Past `keep` batches the front one is waited for; otherwise only
    // what is done already is taken further.
    if (inFlight_.size() <= keep) return 0;
    pool_->Wait(front);
  }
  return 0;
}

}  // namespace grainmere_host
