/*
 * Passes a fixed set of buffers round between one producing thread and the writing threads. The
 * producer calls Next for a free buffer, fills it and gives it to Hand, which queues it with its
 * output offset; Work writes it and puts the buffer back among the free ones. The queues, the
 * count of running writes and the first error are shared under mutex_. Drain has to come before
 * Stop, since Stop drops what is still queued.
 */
#include "jobs/piece_writer.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace grainmere_host {

PieceWriter::PieceWriter(OutputFile* out, unsigned writers) : out_(out), buffers_(kPieces) {
  for (size_t i = 0; i < kPieces; ++i) {
    buffers_[i].resize(kPieceBytes);
    free_.push_back(i);
  }
  for (unsigned i = 0; i < writers; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the threads made so far write, or the restoring thread
    }
  }
}

PieceWriter::~PieceWriter() { Stop(); }

uint8_t* PieceWriter::Next(IoError* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return failed_ || !free_.empty(); });
  if (failed_) {
    TakeError(error);
    return nullptr;
  }
  filling_ = free_.front();
  free_.pop_front();
  return buffers_[filling_].data();
}

bool PieceWriter::Hand(size_t n, IoError* error) {
  // Writes may finish out of order, so a piece's place is fixed here: two full pieces and one of
  // 10 bytes get offsets 0, 1048576 and 2097152.
  const uint64_t offset = handedTo_;
  handedTo_ += n;
  if (threads_.empty()) {
    free_.push_back(filling_);
    if (out_->Write(buffers_[filling_].data(), n, error)) return true;
    failed_ = true;
    error_ = *error;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.push_back(Piece{filling_, offset, n});
  }
  handed_.notify_one();
  return true;
}

bool PieceWriter::Drain(IoError* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A piece being written has already left pieces_, so an empty queue alone would not prove that
  // its bytes are written.
  freed_.wait(lock, [this] { return failed_ || (pieces_.empty() && writing_ == 0); });
  if (!failed_) return true;
  TakeError(error);
  return false;
}

void PieceWriter::Stop() {
  if (threads_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  handed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void PieceWriter::TakeError(IoError* error) {
  *error = error_;
  // The writing thread found no room for the words (see Work).
  if (error->text.empty()) error->text = "out of memory writing the output";
}

void PieceWriter::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    handed_.wait(lock, [this] { return stopping_ || failed_ || !pieces_.empty(); });
    if (stopping_ || failed_) return;
    Piece piece = pieces_.front();
    pieces_.pop_front();
    ++writing_;
    // Unlocked during the write, so that other writers and the producer go on meanwhile; the
    // buffer is in neither queue, so no other thread touches it.
    lock.unlock();
    IoError error;
    bool written = false;
    try {
      written = out_->WriteAt(piece.offset, buffers_[piece.buffer].data(), piece.n, &error);
    } catch (const std::bad_alloc&) {
      // A failed write's words found no room: its number is kept.
      error = IoError();
      error.number = ENOMEM;
    }
    lock.lock();
    --writing_;
    free_.push_back(piece.buffer);
    if (!written && !failed_) {
      failed_ = true;
      error_ = std::move(error);
      handed_.notify_all();  // the other writers stop too
    }
    freed_.notify_one();
  }
}

}  // namespace grainmere_host
