// Writing a restored file in pieces of kPieceBytes on threads of their
// own, so that reading the next pieces overlaps writing the last ones and
// the disk has several writes to work on (on one core too: a write past
// the page cache waits for the disk, not the processor).
#ifndef GRAINMERE_JOBS_PIECE_WRITER_H_
#define GRAINMERE_JOBS_PIECE_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host/host_file.h"
#include "platform/host/output_file.h"
#include "store/aligned_bytes.h"

namespace grainmere_host {

// The most bytes a piece holds.
constexpr uint32_t kPieceBytes = 1u << 20;
// Pieces in memory at once: being filled, handed over, or being written.
// With kPieceBytes, the writer's memory.
constexpr size_t kPieces = 8;
// Writes of a replaced file in flight at once: with one, the disk idles
// between the end of a write and the start of the next.
constexpr unsigned kPieceWriters = 3;

// At most N values in order, in place: taking and giving one never
// allocates, which the writing threads rely on. Not thread-safe.
template <typename T, size_t N>
class FixedQueue {
 public:
  // True when it holds none.
  bool empty() const { return count_ == 0; }
  // The oldest value; the queue must not be empty.
  const T& front() const { return values_[head_]; }
  // Drops the oldest value; the queue must not be empty.
  void pop_front() {
    head_ = (head_ + 1) % N;
    --count_;
  }
  // Adds a value after the others; the caller keeps at most N in it.
  void push_back(const T& value) {
    values_[(head_ + count_) % N] = value;
    ++count_;
  }

 private:
  T values_[N] = {};
  size_t head_ = 0;
  size_t count_ = 0;
};

// The reader fills a free buffer and hands it over; a writing thread
// writes it at its offset in the output (OutputFile::WriteAt) and frees
// it. Without threads (`writers` 0, or none to be had) each piece is
// written as it is handed over, in order (OutputFile::Write). Once a
// write failed, no other piece is written, and the failure is what Next,
// Hand or Drain report. Called by one thread only (the restoring one).
class PieceWriter final {
 public:
  // Over `out`, which must outlive the writer and, with `writers`, be an
  // output that takes WriteAt (a replaced file).
  PieceWriter(OutputFile* out, unsigned writers);
  // Stop().
  ~PieceWriter();
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // A free buffer of kPieceBytes (aligned for the output) to fill with the
  // next piece, waiting for one if need be; null with *error once a write
  // failed.
  uint8_t* Next(IoError* error);
  // Hands over the buffer Next gave, holding its first n bytes: the next n
  // bytes of the output. True; false with *error when written at once and
  // the write failed.
  bool Hand(size_t n, IoError* error);
  // Waits until every piece handed over is written: true, or false with
  // the first failed write's *error.
  bool Drain(IoError* error);
  // Ends the threads once the pieces they are writing are written; pieces
  // still waiting are dropped. The output is then the caller's alone.
  void Stop();

 private:
  struct Piece {
    size_t buffer;
    uint64_t offset;  // in the output
    size_t n;
  };
  // Under mutex_, once a write failed: its error to *error.
  void TakeError(IoError* error);
  // A writing thread's loop.
  void Work();

  OutputFile* out_;
  // buffers_[i][0, kPieceBytes), aligned for the output: a piece's room,
  // free, being filled, or handed over and waiting to be written.
  std::vector<AlignedBytes> buffers_;
  size_t filling_ = 0;     // the buffer Next gave last
  uint64_t handedTo_ = 0;  // the output's bytes handed over so far
  std::mutex mutex_;
  std::condition_variable handed_;  // a piece was handed over, stopping, or a write failed
  std::condition_variable freed_;   // a piece was written, or a write failed
  FixedQueue<size_t, kPieces> free_;   // buffers free to fill
  FixedQueue<Piece, kPieces> pieces_;  // handed over, in output order
  unsigned writing_ = 0;               // pieces the threads are writing
  bool failed_ = false;                // a write failed with error_
  IoError error_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // empty when pieces are written at once
};

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_PIECE_WRITER_H_
