// A file being written: bytes arrive at any offset, are cut into chunks as
// soon as their chunk ends are known, and the chunks go to the store
// straight away. Only a short tail (less than one longest chunk plus the
// write in hand) is held in memory. A segment end forces a chunk end at the
// file size it was asked at, and the next chunk is counted from there.
//
// Writes below the bytes already cut re-cut just the chunks they touch,
// keeping the chunk ends on either side. Once a store call fails, the
// writer keeps that result and refuses everything after it, so a broken
// file is never committed.
//
// The recipe need not be held whole: once the store has put the chunks
// cut so far in its index (a checkpoint), DropCutChunks lets them go, and
// the writer asks for them back only when the file changes or is read
// below them.
#ifndef GRAINMERE_STORE_FILE_WRITER_H_
#define GRAINMERE_STORE_FILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "chunking/chunk_hash.h"
#include "chunking/chunker.h"
#include "chunking/cut_scan.h"
#include "store/chunk_pipeline.h"
#include "store/chunk_sink.h"
#include "store/recipe_reader.h"

namespace grainmere_host {

// The largest file size a store keeps.
constexpr uint64_t kMaxFileBytes = 1ull << 62;

// Not thread-safe: the store calls it under its lock.
class FileWriter {
 public:
  // Chunks go to `sink` one by one as they are cut; with `workers`, in
  // batches that the workers name and encode (see ChunkPipeline). The
  // chunker, the sink and the workers must outlive the writer.
  // The content hash is of `kind`.
  FileWriter(const Chunker& chunker, ChunkSink* sink, IngestWorkers* workers = nullptr,
             ContentHashKind kind = ContentHashKind::kXxh3)
      : chunker_(chunker), sink_(sink), hasher_(workers != nullptr && !workers->runsInline, kind) {
    if (workers != nullptr) pipeline_.reset(new ChunkPipeline(workers, sink));
    if (workers != nullptr && workers->pool.threads() > 1 && chunker.Scans())
      scan_.reset(new CutScan(&workers->pool, chunker));
  }
  // Waits for a scan still running on the tail's bytes.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Writes data[0, n) at `offset`; a gap before it reads as zeros. 0, 87
  // when the file would pass kMaxFileBytes, or the store's failure.
  uint32_t Write(uint64_t offset, const uint8_t* data, size_t n);
  // Ends the current segment at the file size: the chunk that holds the
  // last byte so far ends there. 0 or the store's failure.
  uint32_t EndSegment();
  // Cuts the file to `size` or extends it with zeros. 0, 87 past
  // kMaxFileBytes, or the store's failure.
  uint32_t SetSize(uint64_t size);
  // Reads up to n bytes at `offset` into out; *count gets the bytes read,
  // short at the end of the file. 0 or the store's failure.
  uint32_t Read(uint64_t offset, uint8_t* out, size_t n, size_t* count);
  // Cuts whatever is left into its last chunks; afterwards recipe() covers
  // the whole file. 0 or the store's failure.
  uint32_t Finish();
  // After a successful Finish: the content hash of the whole file into *hash.
  // Hashed as the chunks were cut when the file was written front to back;
  // otherwise (bytes rewritten below the cut chunks, a cut size) read back
  // through the recipe. 0 or the store's failure.
  uint32_t WholeContentHash(ContentHash* hash);

  // Waits until every chunk cut so far is in the store, so that recipe()
  // holds them all. 0 or the store's failure.
  uint32_t SettleCut() { return broken_ != 0 ? broken_ : Settle(); }
  // Gives back a file's dropped chunks: fills *chunks with every chunk
  // dropped so far, in order. 0 or a failure, which breaks the writer.
  using ReloadFn = std::function<uint32_t(std::vector<RecipeChunk>* chunks)>;
  // After SettleCut: forgets the first `n` chunks of recipe(), which the
  // caller keeps elsewhere; `reload` (which must outlive the writer) gets
  // them back when the file is changed, cut or read below them or read
  // back for its hash, after which recipe() starts at the file's start
  // again.
  void DropCutChunks(size_t n, ReloadFn reload);

  uint64_t size() const { return size_; }
  // The chunks cut so far after the dropped ones, in order; complete after
  // Finish (chunks still with the workers before it are only placeholders).
  const std::vector<RecipeChunk>& recipe() const { return recipe_; }
  // After Finish and ContentHash: the recipe after the dropped chunks,
  // moved out of the writer, which is then done with.
  std::vector<RecipeChunk> TakeRecipe() { return std::move(recipe_); }
  // The failure that broke the writer; 0 while it is sound.
  uint32_t broken() const { return broken_; }
  // Segment ends asked for, the file start excluded.
  const std::set<uint64_t>& segmentEnds() const { return segmentEnds_; }

 private:
  uint32_t Extend(uint64_t to);
  void Place(uint64_t offset, const uint8_t* data, size_t n);
  uint32_t Drain(bool final);
  // With a scan: the cut of the chunk at (*tail_)[tailStart_] with `limit`
  // bytes (`bounded`: the chunk ends there at the latest), scanning the
  // tail first when its marks do not reach far enough; 0 also when cutting
  // should wait for more bytes, which it does until `final` unless a
  // large stretch waits to be scanned.
  size_t MarkedCut(size_t limit, bool bounded, bool final);
  // With a scan: finds the marks of the tail's bytes not scanned yet.
  void ScanTail();
  // With a scan: once a large stretch of the tail waits to be scanned and
  // no scan runs, starts scanning it on the workers while writes go on.
  void ScanAhead();
  // With a scan running: waits for it and takes its marks.
  void FinishScan();
  // With a scan: cuts as far as the bytes allow now, without waiting for
  // a large stretch to scan, so that the chunks cut are those one thread
  // has cut by now. Called before bytes already written change, whose
  // chunks depend on whether they were cut. 0 or the store's failure.
  uint32_t CutAsFarAsKnown();
  // With a scan: the marks after the tail lost its first `by` bytes, or
  // after its bytes from `from` on changed or went.
  void RebaseMarks(size_t by);
  void DropMarksFrom(size_t from);
  uint32_t Rewrite(uint64_t offset, const uint8_t* data, size_t n);
  uint32_t Emit(const uint8_t* data, size_t n, std::vector<RecipeChunk>* into);
  uint32_t Broken(uint32_t result);
  // Gets the dropped chunks back when bytes below `offset` are needed. 0
  // or the failure, which breaks the writer.
  uint32_t ReloadBelow(uint64_t offset);
  // With a pipeline: hands the cut chunks not yet handed over to it (with
  // frames, unless `all`, those of the windows of the file that are
  // complete).
  uint32_t HandOver(bool all);
  // Before n bytes are placed at `offset`: with a pipeline, when the block
  // has no room for them, hands over the chunks cut and moves the rest to
  // another block. 0 or the store's failure.
  uint32_t MakeRoom(uint64_t offset, size_t n);
  // With a pipeline: moves the bytes not handed over to a block with room
  // for at least `room` more (at least kBlockBytes), one used before when
  // no batch holds it any more. A scan running goes on over the block
  // left.
  void MoveToNewBlock(size_t room);
  // With a pipeline: hands everything over and waits until every chunk is
  // in the store and the recipe. 0 or the failure.
  uint32_t Settle();

  const Chunker& chunker_;
  ChunkSink* sink_;
  std::vector<RecipeChunk> recipe_;  // chunks covering [droppedBytes_, frontier_)
  std::vector<uint64_t> starts_;     // starts_[i]: file offset of recipe_[i]
  uint64_t droppedChunks_ = 0;       // chunks before recipe_[0], kept by the caller
  uint64_t droppedBytes_ = 0;        // the bytes they cover
  ReloadFn reload_;                  // gets them back
  uint64_t frontier_ = 0;            // bytes cut into chunks
  uint64_t size_ = 0;                // the file's size
  // (*tail_)[tailStart_, tail_->size()) holds the bytes [frontier_, size_).
  // With workers the block is shared with the batches handed over, which
  // read (*tail_)[0, base_): those bytes neither change nor move, and a
  // block without room is left for another one (see MoveToNewBlock).
  std::shared_ptr<std::vector<uint8_t>> tail_ = std::make_shared<std::vector<uint8_t>>();
  size_t tailStart_ = 0;
  size_t base_ = 0;
  // Blocks left, kept to be used again once no batch holds them.
  std::vector<std::shared_ptr<std::vector<uint8_t>>> spareBlocks_;
  std::set<uint64_t> segmentEnds_;  // offsets where a chunk must end
  RecipeReader reader_;             // serves reads below frontier_
  // Hash of the bytes [0, frontier_) while streamValid_ (with workers on
  // a thread of its own); a rewrite below the frontier or a cut makes it
  // invalid. Declared before the pipeline, whose batches it may still read.
  ContentHasher hasher_;
  bool streamValid_ = true;
  uint32_t broken_ = 0;
  // With workers: the pipeline, and the cut chunks in (*tail_)[base_,
  // tailStart_) not yet handed to it.
  std::unique_ptr<ChunkPipeline> pipeline_;
  std::vector<ChunkPipeline::Span> spans_;
  // With workers to spare and a scanning chunker: the chunker's marks of
  // tail_ at the positions below scannedEnd_, found on the workers, so
  // that cutting on this thread costs little; the next chunk's marks
  // start at marks_[markAt_] or later.
  std::unique_ptr<CutScan> scan_;
  std::vector<uint32_t> marks_;
  size_t markAt_ = 0;
  size_t scannedEnd_ = 0;
  // While scan_->started(): the workers scan (*tail_)[scannedEnd_,
  // aheadEnd_) (or those bytes of the block the tail left since, which is
  // kept until then); until it is finished those bytes do not change.
  size_t aheadEnd_ = 0;
  // While that scan reads a block the tail has left: that block, and how
  // far the tail's positions moved since the scan started.
  std::shared_ptr<std::vector<uint8_t>> scanBlock_;
  size_t scanShift_ = 0;
};

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_FILE_WRITER_H_
