// Reading a file back out of a store, through the filter or not: one
// file, or every file of a VMDK kept as several.
#include "jobs/restore_job.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "store/aligned_bytes.h"
#include "jobs/job_support.h"
#include "store/name_rules.h"
#include "platform/host/host_file.h"
#include "platform/host/output_file.h"
#include "store/snapshot_names.h"
#include "platform/utf8.h"
#include "protocol/protocol_codes.h"

namespace grainmere_host {
namespace {

constexpr uint32_t kReadBytes = 1u << 20;
// Pieces in memory at once: being filled, handed over, or being written.
constexpr size_t kPieces = 8;
// Writes of a replaced file in flight at once: with one, the disk idles
// between the end of a write and the start of the next.
constexpr unsigned kWriters = 3;

// At most N values in order, in place: taking and giving one never
// allocates, which the writing threads rely on.
template <typename T, size_t N>
class FixedQueue {
 public:
  bool empty() const { return count_ == 0; }
  const T& front() const { return values_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % N;
    --count_;
  }
  // The caller keeps at most N in it.
  void push_back(const T& value) {
    values_[(head_ + count_) % N] = value;
    ++count_;
  }

 private:
  T values_[N] = {};
  size_t head_ = 0;
  size_t count_ = 0;
};

// Writes the restored pieces to the output on threads of their own, so
// that reading the next pieces overlaps writing the last ones and the
// disk has several writes to work on (on one core too: a write past the
// page cache waits for the disk, not the processor): the reader fills a
// free buffer and hands it over, a writer writes it at its offset and
// frees it. Without threads (`writers` 0, or none to be had) each piece is
// written as it is handed over, in order. Called by the restoring thread
// only.
class PieceWriter final {
 public:
  // `out` must outlive the writer; with `writers` it must take WriteAt.
  PieceWriter(OutputFile* out, unsigned writers) : out_(out), buffers_(kPieces) {
    for (size_t i = 0; i < kPieces; ++i) {
      // Aligned, so that the output can take the pieces as they are.
      buffers_[i].resize(kReadBytes);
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
  ~PieceWriter() { Stop(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // A free buffer of kReadBytes to read the next piece into; null with
  // *error once a write failed.
  uint8_t* Next(IoError* error) {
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
  // Hands over the buffer Next gave, holding its first n bytes, the next
  // n of the output. False with *error when written at once and the write
  // failed.
  bool Hand(size_t n, IoError* error) {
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
  // Waits until every piece handed over is written: true, or false with
  // the first failed write's *error.
  bool Drain(IoError* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return failed_ || (pieces_.empty() && writing_ == 0); });
    if (!failed_) return true;
    TakeError(error);
    return false;
  }
  // Ends the threads once the pieces they are writing are written; pieces
  // still waiting are dropped. The output is then the caller's alone.
  void Stop() {
    if (threads_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    handed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Piece {
    size_t buffer;
    uint64_t offset;  // in the output
    size_t n;
  };
  // Under mutex_, once a write failed: its error to *error.
  void TakeError(IoError* error) {
    *error = error_;
    // The writing thread found no room for the words (see Work).
    if (error->text.empty()) error->text = "out of memory writing the output";
  }
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      handed_.wait(lock, [this] { return stopping_ || failed_ || !pieces_.empty(); });
      if (stopping_ || failed_) return;
      Piece piece = pieces_.front();
      pieces_.pop_front();
      ++writing_;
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

  OutputFile* out_;
  // buffers_[i][0, kReadBytes), aligned for the output: a piece's room,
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

// One file of a restore: its name in the store (as the filter shows it)
// and where it goes.
struct RestorePart {
  std::string name;
  std::string outPath;
  std::unique_ptr<OutputFile> out;
  uint64_t bytes = 0;  // written
};

// "DIR/" of `path`, empty for a path without a folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The files to restore for `name` from snapshot `snapshot`: the name
// itself, then, for a VMDK of several files, each extent kept beside it
// ("<name>:<extent>") into the output's folder under its own name, as the
// descriptor names it.
bool PlanRestore(Store* store, const RestoreOptions& options, const SnapshotInfo& snapshot,
                 std::vector<RestorePart>* parts, std::string* error) {
  parts->emplace_back();
  parts->back().name = options.name;
  parts->back().outPath = options.outPath;
  if (options.name != SnapshotNameOf(options.name)) return true;  // one file of the disk
  std::vector<StoredFile> files;
  if (!store->SnapshotFiles(snapshot.id, &files, error)) return false;
  std::set<std::string> extents;
  for (const StoredFile& file : files) {
    std::string extent = ExtentNameOf(file.name);
    if (!extent.empty()) extents.insert(extent);
  }
  if (extents.empty()) return true;
  PathKind kind = options.outPath == "-" ? PathKind::kOther : StatPath(options.outPath);
  if (kind != PathKind::kFile && kind != PathKind::kMissing) {
    *error = options.name + " is a VMDK of " + std::to_string(extents.size() + 1) +
             " files (a descriptor and its extents): restore it to a file in a folder, " +
             "-o DIR/" + options.name;
    return false;
  }
  for (const std::string& extent : extents) {
    RestorePart part;
    part.name = options.name + ":" + extent;
    part.outPath = FolderOf(options.outPath) + extent;
    if (part.outPath == options.outPath) {
      *error = "the descriptor of " + options.name + " cannot be restored to " +
               options.outPath + ", the name of one of its extents";
      return false;
    }
    parts->push_back(std::move(part));
  }
  return true;
}

// Reads `part.name` through `manager` into its output, opened here and
// left unfinished. *done counts the bytes of the restore so far, out of
// `total` (0: the file's own size), for the progress.
bool RestoreOneFile(JobStore* job, IProtocolManager* manager, const RestoreOptions& options,
                    const SnapshotInfo& snapshot, uint64_t total, uint64_t* done,
                    RestorePart* part, uint64_t* size, std::string* error) {
  const std::string& name = part->name;
  WideString wideName = grainmere::Utf8ToWide(name);
  uint32_t handle = 0;
  FileInfoRecord record;
  uint32_t result = manager->Create(wideName.c_str(), 0, 0, 0, 0, kOpenModeRead, 0, 0, nullptr,
                                    &handle, nullptr, &record);
  if (result == gm_result::kFileNotFound) {
    *error = "no file " + name + " in " + options.storeDir.text;
    return false;
  }
  if (result != 0) {
    *error = "cannot open " + name + ": " + job->FailureText(result);
    return false;
  }
  *size = record.Size();

  // A regular output appears under its name only when it is complete; a
  // pipe, a device or standard output is written in place.
  IoError ioError;
  part->out.reset(new OutputFile());
  OutputFile& out = *part->out;
  // Nothing is restored into the folder the store keeps on this machine
  // (a folder store, or an engine store's cache).
  bool ok = out.Open(part->outPath, job->store()->dir(), &ioError);
  if (!ok) *error = ioError.text;
  // Room for the whole file at once, so that its writes run side by side
  // (and a disk without room says so before anything is read).
  if (ok && !out.Reserve(*size, &ioError)) {
    *error = ioError.text;
    ok = false;
  }
  // A pipe's write waits for its reader, as long as that takes; a stop
  // signal ends the wait only on the thread it reaches, the restoring one.
  // So only a replaced file is written on threads of their own.
  const bool replaced = ok && out.kind() == OutputFile::Kind::kReplaced;
  PieceWriter writer(&out, replaced ? kWriters : 0);
  uint64_t offset = 0;
  while (ok) {
    if (JobStopRequested()) {
      *error = kStoppedBySignal;
      ok = false;
      break;
    }
    uint8_t* buffer = writer.Next(&ioError);
    if (buffer == nullptr) {
      *error = JobStopRequested() ? std::string(kStoppedBySignal) : ioError.text;
      ok = false;
      break;
    }
    uint32_t count = 0;
    result = manager->Read(handle, static_cast<uint32_t>(offset),
                           static_cast<uint32_t>(offset >> 32), kReadBytes, buffer, &count);
    if (result == gm_result::kCrcError) {
      *error = "snapshot " + std::to_string(snapshot.id) + " of " + options.name +
               " is damaged in the store at offset " + std::to_string(offset) +
               (name != options.name ? " of " + name : std::string()) + ": " +
               job->FailureText(result) +
               "; nothing was restored (grainmere check --read-data tells what is affected)";
      ok = false;
      break;
    }
    if (result != 0) {
      *error = "reading " + name + " at offset " + std::to_string(offset) +
               " failed: " + job->FailureText(result);
      ok = false;
      break;
    }
    if (count == 0) break;
    if (!writer.Hand(count, &ioError)) {
      *error = JobStopRequested() ? std::string(kStoppedBySignal) : ioError.text;
      ok = false;
      break;
    }
    offset += count;
    *done += count;
    if (options.progress) options.progress(*done, total != 0 ? total : *size);
  }
  manager->Close(handle, 0);
  if (ok && !writer.Drain(&ioError)) {
    *error = JobStopRequested() ? std::string(kStoppedBySignal) : ioError.text;
    ok = false;
  }
  writer.Stop();
  if (ok && offset != *size) {
    *error = name + " read back " + std::to_string(offset) + " bytes, but its size is " +
             std::to_string(*size);
    ok = false;
  }
  part->bytes = offset;
  return ok;
}

bool RunRestore(const RestoreOptions& options, uint64_t* bytes, int64_t* snapshotId,
                std::string* error) {
  const std::string& name = options.name;
  if (!CheckStoreAddress(options.storeDir, error)) return false;
  // Through the filter a VMDK is one file under its own name; a side file
  // alone is restored only as the store holds it (--no-filter).
  if (options.useFilter) {
    *error = SideFileNameRefusal(name, "restore");
    if (!error->empty()) return false;
  }
  WideString wideName = grainmere::Utf8ToWide(name);
  std::string checked;
  if (!CheckStoreName(wideName.c_str(), &checked) || checked != name) {
    *error = "\"" + name + "\" cannot be a name in the store: " + NameRefusal(name);
    return false;
  }
  JobStore job;
  if (!job.Open(options.storeDir, options.useFilter, options.modulePath, error, options.threads))
    return false;
  IProtocolManager* manager = job.manager();
  // Every file of the name is read from this one snapshot, whatever
  // backups commit meanwhile.
  SnapshotInfo snapshot;
  if (!job.store()->SelectSnapshot(SnapshotNameOf(name), options.snapshotId, &snapshot, error))
    return false;
  std::vector<RestorePart> parts;
  if (!PlanRestore(job.store(), options, snapshot, &parts, error)) return false;

  // The whole snapshot is restored: it must read as the size it was
  // committed with (a lost side file would otherwise read as a short VMDK).
  const bool whole = name == SnapshotNameOf(name);
  uint64_t done = 0;
  uint64_t sizes = 0;
  bool ok = true;
  for (RestorePart& part : parts) {
    uint64_t size = 0;
    ok = RestoreOneFile(&job, manager, options, snapshot, whole ? snapshot.size : 0, &done, &part,
                        &size, error);
    sizes += size;
    if (!ok) break;
  }
  if (ok && whole && sizes != snapshot.size) {
    *error = "snapshot " + std::to_string(snapshot.id) + " of " + name +
             " is damaged in the store: it was committed with " + std::to_string(snapshot.size) +
             " bytes but reads as " + std::to_string(sizes) +
             "; nothing was restored (grainmere check tells what is affected)";
    ok = false;
  }
  // Every file is complete before any appears under its name: the
  // extents first, the descriptor that names them last.
  IoError ioError;
  for (size_t i = parts.size(); ok && i-- > 0;) {
    if (!parts[i].out->Finish(&ioError)) {
      *error = ioError.text;
      ok = false;
    }
  }
  if (!ok) {
    for (RestorePart& part : parts) {
      if (part.out) part.out->Discard();
    }
    return false;
  }
  if (bytes != nullptr) *bytes = done;
  if (snapshotId != nullptr) *snapshotId = snapshot.id;
  return true;
}

}  // namespace

bool RestoreSnapshot(const RestoreOptions& options, uint64_t* bytes, int64_t* snapshotId,
                     std::string* error) {
  error->clear();
  if (bytes != nullptr) *bytes = 0;
  if (snapshotId != nullptr) *snapshotId = 0;
  try {
    return RunRestore(options, bytes, snapshotId, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

bool RestoreFile(const StoreAddress& store, const std::string& name, const std::string& outPath,
                 bool useFilter, const std::string& modulePath, const ProgressFn& progress,
                 uint64_t* bytes, std::string* error) {
  RestoreOptions options;
  options.storeDir = store;
  options.name = name;
  options.outPath = outPath;
  options.useFilter = useFilter;
  options.modulePath = modulePath;
  options.progress = progress;
  return RestoreSnapshot(options, bytes, nullptr, error);
}

}  // namespace grainmere_host
