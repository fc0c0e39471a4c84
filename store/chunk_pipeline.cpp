#include "store/chunk_pipeline.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace grainmere_host {
namespace {

// Chunks are handed to a worker in groups of at least this many bytes, so
// that taking an item costs little against the work in it.
constexpr size_t kGroupBytes = 64 << 10;

}  // namespace

// One batch: its bytes, its chunks, and what the workers made of them.
// Phase kNaming: item g hashes the chunks of group g. Phase kEncoding:
// item g encodes the new chunks of group g: with frames, those that may
// compress go into one frame (groups are then about a frame's size), the
// others each into an entry of its own. Apart from both, the file's
// content hasher takes the batch's bytes, batches in file order.
struct ChunkPipeline::Batch final : PoolJob {
  struct Entry {
    ChunkPipeline::Span span;
    bool zero = false;
    bool isNew = false;  // not in the store when looked up
    bool again = false;  // new in an earlier chunk in flight: stored by then
    bool inFrame = false;  // stored in its group's frame
    bool raw = false;      // stored as it is, straight from the batch's bytes
    ChunkHash hash;
    size_t out = 0;       // its encoded bytes start at encoded[out]
    uint32_t stored = 0;  // and are this long
  };
  // Group g's frame, when it has one: frameStored bytes at encoded[frameOut].
  struct Frame {
    size_t frameOut = 0;
    size_t frameStored = 0;  // 0: the group has no frame
  };
  enum class Phase { kNaming, kEncoding };

  void RunItem(size_t item, unsigned worker) override {
    if (phase == Phase::kEncoding && framed) {
      EncodeFrame(item, worker);
      return;
    }
    for (size_t i = groups[item].first; i < groups[item].second; ++i) {
      Entry& entry = entries[i];
      const uint8_t* data = bytes + entry.span.offset;
      if (phase == Phase::kNaming) {
        entry.zero = AllZero(data, entry.span.n);
        entry.hash = HashChunk(data, entry.span.n);
      } else if (entry.isNew) {
        EncodeAlone(&entry, worker);
      }
    }
  }

  // Encodes `entry` into an entry of its own.
  void EncodeAlone(Entry* entry, unsigned worker) {
    const uint8_t* data = bytes + entry->span.offset;
    std::string ignored;
    size_t n =
        (*encoders)[worker]->Encode(data, entry->span.n, encoded.get() + entry->out, &ignored);
    if (n == 0) {
      // zstd failed: the chunk is kept as it is, which is always valid.
      std::copy(data, data + entry->span.n, encoded.get() + entry->out);
      n = entry->span.n;
    }
    entry->stored = static_cast<uint32_t>(n);
  }

  // Group `item`: the new chunks that may compress, in file order, into
  // one frame when there are at least two and the frame is shorter than
  // they are; every other new chunk alone.
  void EncodeFrame(size_t item, unsigned worker) {
    ChunkEncoder* encoder = (*encoders)[worker].get();
    std::vector<uint8_t>& input = (*frameInputs)[worker];
    input.clear();
    size_t members = 0;
    for (size_t i = groups[item].first; i < groups[item].second; ++i) {
      Entry& entry = entries[i];
      entry.inFrame = false;
      if (!entry.isNew) continue;
      const uint8_t* data = bytes + entry.span.offset;
      entry.raw = false;
      if (encoder->Compressible(data, entry.span.n)) {
        entry.inFrame = true;
        input.insert(input.end(), data, data + entry.span.n);
        ++members;
      } else {
        // What EncodeAlone would make of it after the same test: the chunk
        // as it is, which the pack takes from the batch's bytes.
        entry.raw = true;
        entry.stored = entry.span.n;
      }
    }
    Frame& frame = frames[item];
    frame.frameStored = 0;
    if (members >= 2) {
      std::string ignored;
      size_t n = encoder->EncodeFrame(input.data(), input.size(), encoded.get() + frame.frameOut,
                                      &ignored);
      if (n != 0 && n < input.size()) {
        frame.frameStored = n;
        return;
      }
    }
    for (size_t i = groups[item].first; i < groups[item].second; ++i) {
      Entry& entry = entries[i];
      if (!entry.inFrame) continue;
      entry.inFrame = false;
      EncodeAlone(&entry, worker);
    }
  }

  // Splits entries into groups of about kGroupBytes, counting only the
  // chunks `wanted` says.
  template <typename Wanted>
  void Group(Wanted wanted, size_t groupBytes = kGroupBytes) {
    groups.clear();
    size_t first = 0;
    size_t bytesInGroup = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (wanted(entries[i])) bytesInGroup += entries[i].span.n;
      if (bytesInGroup >= groupBytes) {
        groups.emplace_back(first, i + 1);
        first = i + 1;
        bytesInGroup = 0;
      }
    }
    if (bytesInGroup > 0) groups.emplace_back(first, entries.size());
  }

  // The writer's block that holds the batch's chunks (at the spans'
  // offsets), kept until the batch is done with it.
  std::shared_ptr<const std::vector<uint8_t>> block;
  const uint8_t* bytes = nullptr;  // block->data()
  std::vector<Entry> entries;                        // in file order
  std::vector<std::pair<size_t, size_t>> groups;     // entries [first, second)
  // Room for the encoded new chunks, not filled ahead: the room of chunks
  // kept as they are is never written, and so takes no memory.
  std::unique_ptr<uint8_t[]> encoded;
  size_t encodedRoom = 0;
  bool framed = false;                               // new chunks go into frames
  std::vector<Frame> frames;                         // frames[g] for group g, when framed
  std::vector<std::vector<uint8_t>>* frameInputs = nullptr;
  std::vector<RecipeChunk>* recipe = nullptr;
  ContentHasher* hasher = nullptr;
  uint64_t hashTicket = 0;  // the hasher's ticket for its bytes; 0 when none
  std::vector<std::unique_ptr<ChunkEncoder>>* encoders = nullptr;
  Phase phase = Phase::kNaming;
};

IngestWorkers::IngestWorkers(unsigned threads, bool runInline)
    : pool(threads), runsInline(runInline) {
  for (unsigned i = 0; i < pool.threads(); ++i) {
    encoders.emplace_back(new ChunkEncoder());
    decoders.emplace_back(new ChunkDecoder());
  }
  frameInputs.resize(pool.threads());
}

ChunkPipeline::ChunkPipeline(IngestWorkers* workers, ChunkSink* sink)
    : workers_(workers), pool_(&workers->pool), sink_(sink),
      maxInFlight_(std::min<size_t>(workers->pool.threads() + 2, 8)) {}

ChunkPipeline::~ChunkPipeline() {
  for (auto& batch : inFlight_) Quiesce(batch.get());
}

void ChunkPipeline::Start(Batch* batch, size_t count) {
  if (!workers_->runsInline) {
    pool_->Start(batch, count);
    return;
  }
  // Never started on the pool, the batch counts as done for it.
  for (size_t item = 0; item < count; ++item) batch->RunItem(item, 0);
}

void ChunkPipeline::Quiesce(Batch* batch) {
  pool_->Wait(batch);
  if (batch->hashTicket != 0) batch->hasher->Wait(batch->hashTicket);
  batch->hashTicket = 0;
}

uint32_t ChunkPipeline::Submit(std::shared_ptr<const std::vector<uint8_t>> block, size_t begin,
                               size_t end,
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
  batch->bytes = block->data();
  batch->block = std::move(block);
  batch->entries.clear();
  for (const Span& span : spans) {
    batch->entries.emplace_back();
    batch->entries.back().span = span;
  }
  batch->recipe = recipe;
  batch->hasher = hasher;
  batch->encoders = &workers_->encoders;
  batch->frameInputs = &workers_->frameInputs;
  batch->phase = Batch::Phase::kNaming;
  batch->Group([](const Batch::Entry&) { return true; });
  Start(batch.get(), batch->groups.size());
  batch->hashTicket =
      hasher != nullptr ? hasher->Queue(batch->bytes + begin, end - begin) : 0;
  inFlight_.push_back(std::move(batch));
  return Advance(maxInFlight_);
}

size_t ChunkPipeline::FrameBytes() const { return workers_->encoders[0]->frameBytes(); }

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
    entry.again = inFlightNew_.count(entry.hash) != 0;
    entry.isNew = false;
    if (entry.again) continue;
    bool found = false;
    RecipeChunk& chunk = (*batch->recipe)[entry.span.recipeIndex];
    uint32_t result = sink_->FindNamedChunk(entry.span.n, entry.zero, entry.hash, &chunk, &found);
    if (result != 0) return result;
    entry.isNew = !found;
    if (entry.isNew) {
      ++inFlightNew_[entry.hash];
      entry.out = out;
      out += ChunkEncoder::Bound(entry.span.n);
    }
  }
  batch->phase = Batch::Phase::kEncoding;
  const size_t frameBytes = (*batch->encoders)[0]->frameBytes();
  batch->framed = frameBytes != 0;
  if (batch->framed) {
    // A group per window of the file; each group's frame goes after the
    // room of its chunks.
    batch->groups.clear();
    for (size_t i = 0; i < batch->entries.size(); ++i) {
      const uint64_t window = batch->entries[i].span.fileOffset / frameBytes;
      if (i == 0 || window != batch->entries[i - 1].span.fileOffset / frameBytes)
        batch->groups.emplace_back(i, i);
      batch->groups.back().second = i + 1;
    }
    batch->frames.assign(batch->groups.size(), Batch::Frame());
    for (size_t g = 0; g < batch->groups.size(); ++g) {
      size_t raw = 0;
      for (size_t i = batch->groups[g].first; i < batch->groups[g].second; ++i) {
        if (batch->entries[i].isNew) raw += batch->entries[i].span.n;
      }
      batch->frames[g].frameOut = out;
      out += ChunkEncoder::Bound(raw);
    }
  } else {
    batch->Group([](const Batch::Entry& entry) { return entry.isNew; });
  }
  if (batch->encodedRoom < out) {
    batch->encoded.reset(new uint8_t[out]);
    batch->encodedRoom = out;
  }
  Start(batch, batch->groups.size());
  return 0;
}

uint32_t ChunkPipeline::Put(Batch* batch) {
  // A group's frame goes into the pack where its first chunk would come.
  size_t group = 0;
  size_t framePutFor = SIZE_MAX;  // the group whose frame is in the pack
  std::vector<ChunkSink::FrameChunk> members;
  for (size_t i = 0; i < batch->entries.size(); ++i) {
    const Batch::Entry& entry = batch->entries[i];
    if (entry.again) {
      // Stored by an earlier chunk by now.
      RecipeChunk& chunk = (*batch->recipe)[entry.span.recipeIndex];
      bool found = false;
      uint32_t result = sink_->FindNamedChunk(entry.span.n, entry.zero, entry.hash, &chunk, &found);
      if (result == 0 && !found)
        result = sink_->PutChunk(batch->bytes + entry.span.offset, entry.span.n, &chunk);
      if (result != 0) return result;
      continue;
    }
    if (!entry.isNew) continue;
    if (entry.inFrame) {
      while (batch->groups[group].second <= i) ++group;
      if (framePutFor == group) continue;
      members.clear();
      for (size_t m = i; m < batch->groups[group].second; ++m) {
        const Batch::Entry& member = batch->entries[m];
        if (!member.isNew || !member.inFrame) continue;
        ChunkSink::FrameChunk chunk;
        chunk.n = member.span.n;
        chunk.zero = member.zero;
        chunk.hash = member.hash;
        chunk.chunk = &(*batch->recipe)[member.span.recipeIndex];
        members.push_back(chunk);
      }
      const Batch::Frame& frame = batch->frames[group];
      uint32_t result = sink_->PutEncodedFrame(members.data(), members.size(),
                                               batch->encoded.get() + frame.frameOut,
                                               frame.frameStored);
      if (result != 0) return result;
      framePutFor = group;
      continue;
    }
    RecipeChunk& chunk = (*batch->recipe)[entry.span.recipeIndex];
    const uint8_t* stored = entry.raw ? batch->bytes + entry.span.offset
                                      : batch->encoded.get() + entry.out;
    uint32_t result =
        sink_->PutEncodedChunk(entry.span.n, entry.zero, entry.hash, stored, entry.stored, &chunk);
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
      for (const Batch::Entry& entry : front->entries) {
        if (!entry.isNew) continue;
        auto counted = inFlightNew_.find(entry.hash);
        if (counted != inFlightNew_.end() && --counted->second == 0) inFlightNew_.erase(counted);
      }
      if (result == 0) {
        Quiesce(front);
        front->block.reset();  // the writer may use the block again
        front->bytes = nullptr;
        spare_.push_back(std::move(inFlight_.front()));
        inFlight_.pop_front();
        continue;
      }
    }
    if (result != 0) {
      broken_ = result;
      for (auto& other : inFlight_) Quiesce(other.get());
      inFlight_.clear();
      inFlightNew_.clear();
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
