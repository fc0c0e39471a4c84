#include "store/chunk_row_writer.h"

#include <algorithm>
#include <memory>
#include <new>

namespace grainmere_host {
namespace {

// The page cache of the connection that writes rows ahead.
constexpr int kRowCacheKib = 4096;

}  // namespace

ChunkRowWriter::ChunkRowWriter(std::string indexPath)
    : indexPath_(std::move(indexPath)), thread_([this] { Run(); }) {}

ChunkRowWriter::~ChunkRowWriter() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty(); });
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ChunkRowWriter::Add(Chunks chunks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(chunks));
  }
  changed_.notify_all();
}

bool ChunkRowWriter::Collect(std::vector<std::pair<ChunkHash, int64_t>>* ids, std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty(); });
  if (ids->empty()) {
    ids->swap(done_);
  } else {
    ids->insert(ids->end(), done_.begin(), done_.end());
  }
  done_.clear();
  bool ok = failure_.empty();
  if (!ok) *error = failure_;
  failure_.clear();
  return ok;
}

void ChunkRowWriter::Run() {
  std::unique_ptr<StoreIndex> index;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Chunks& chunks = queue_.front();
    lock.unlock();
    std::string error;
    std::vector<int64_t> ids;
    bool ok = false;
    try {
      // Neighbouring names make neighbouring rows of the name index.
      std::sort(chunks.begin(), chunks.end(),
                [](const Chunks::value_type& a, const Chunks::value_type& b) {
                  return a.first < b.first;
                });
      if (!index) {
        index.reset(new StoreIndex());
        ChunkerKind ignored;
        if (!index->Open(indexPath_, IndexAccess::kReadWrite, &ignored, &error)) index.reset();
        // Its rows go in by name, in sets sorted by name, so a small cache
        // serves them; the lookups' connection keeps the larger one.
        if (index) index->LimitCache(kRowCacheKib);
      }
      ok = index && index->AddChunks(chunks, &ids, &error);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    }
    lock.lock();
    if (ok) {
      try {
        for (size_t i = 0; i < chunks.size(); ++i) done_.emplace_back(chunks[i].first, ids[i]);
      } catch (const std::bad_alloc&) {
        // The rows are there; the commit finds them again by name.
        ok = false;
        error = "out of memory";
      }
    }
    if (!ok && failure_.empty()) {
      failure_ = error.empty() ? "the index could not be opened" : error;
    }
    queue_.pop_front();
    changed_.notify_all();
  }
}

}  // namespace grainmere_host
