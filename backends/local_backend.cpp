#include "backends/local_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "system/file_identity.h"
#include "system/host_file.h"

namespace grainmere_backends {

using grainmere_host::HostFile;
using grainmere_host::IoError;
using grainmere_host::PathKind;
using grainmere_host::PathStamp;

namespace {

constexpr const char* kLocksFolder = "locks";
constexpr const char* kScratchFolder = "tmp";
// The alignment of reads and writes past the page cache.
constexpr size_t kUncachedAlignment = HostFile::kDirectAlignment;
// How long a lock file's lease end must lie in the past before the lock
// counts as lapsed: more than the moment between a taker's lock and its
// stamping of the end.
constexpr int64_t kLapseMarginNs = 200 * 1000000;
// How long a compare-and-swap waits for another one on the same key.
constexpr auto kSwapWait = std::chrono::seconds(10);

BackendErrorKind KindOf(int number) {
  switch (number) {
    case ENOENT:
    case ENOTDIR: return BackendErrorKind::kNotFound;
    case EEXIST: return BackendErrorKind::kExists;
    case ENOSPC:
    case EDQUOT: return BackendErrorKind::kFull;
    case EACCES:
    case EPERM:
    case EROFS: return BackendErrorKind::kDenied;
    default: return BackendErrorKind::kIo;
  }
}

bool FailIo(BackendError* error, const IoError& io) {
  error->kind = KindOf(io.number);
  error->number = io.number;
  error->text = io.text;
  return false;
}

bool FailText(BackendError* error, BackendErrorKind kind, const std::string& text) {
  error->kind = kind;
  error->number = 0;
  error->text = text;
  return false;
}

// The first component of a key.
std::string FirstComponent(const std::string& key) { return key.substr(0, key.find('/')); }

bool CheckKey(const std::string& key, BackendError* error) {
  if (!IsValidKey(key)) return FailWith(error, BackendErrorKind::kInvalid, "key", "\"" + key + "\"");
  const std::string first = FirstComponent(key);
  if (first == kLocksFolder || first == kScratchFolder)
    return FailText(error, BackendErrorKind::kInvalid,
                    "key " + key + ": " + first + "/ holds the local folder's own files");
  return true;
}

int64_t WallNow() { return grainmere_host::WallClockNanoseconds(); }

// Paths below the folder. A key's components are its folders and file
// name, as they were before keys (packs/00000012.pack), with two marks
// that no key holds: a component longer than a file name may be is cut
// into pieces of kPieceBytes, each but the last a folder named with "+"
// after it; and a file whose name a folder of keys below it took is named
// with "~" after it (keys "a" and "a/b").
constexpr size_t kPieceBytes = 240;
constexpr char kPieceMark = '+';
constexpr char kDisplacedMark = '~';

std::string RelativePath(const std::string& key) {
  std::string path;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string component = key.substr(start, end - start);
    while (component.size() > kPieceBytes) {
      path += component.substr(0, kPieceBytes) + kPieceMark + "/";
      component.erase(0, kPieceBytes);
    }
    path += component;
    if (end < key.size()) path += "/";
    start = end + 1;
  }
  return path;
}

}  // namespace

struct LocalBackend::State {
  State(std::string f, bool r) : folder(std::move(f)), readOnly(r) {}

  // False with kDenied for a read-only backend.
  bool CheckWritable(const std::string& key, BackendError* error) const {
    if (!readOnly) return true;
    return FailWith(error, BackendErrorKind::kDenied, "read-only backend: cannot change", key);
  }

  // The plain path of `key`'s file.
  std::string Path(const std::string& key) const { return folder + "/" + RelativePath(key); }

  // The file that holds object `key`; empty when there is none.
  std::string ObjectFile(const std::string& key) const {
    const std::string path = Path(key);
    if (grainmere_host::StatPath(path) == PathKind::kFile) return path;
    if (grainmere_host::StatPath(path + kDisplacedMark) == PathKind::kFile)
      return path + kDisplacedMark;
    return std::string();
  }

  // Where a new object `key` goes (its folders made): its plain path, or
  // that path marked when keys below it took the name as a folder.
  bool NewObjectFile(const std::string& key, std::string* path, BackendError* error) {
    const std::string relative = RelativePath(key);
    if (!MakeParents(relative, error)) return false;
    *path = folder + "/" + relative;
    if (grainmere_host::StatPath(*path) == PathKind::kDirectory) *path += kDisplacedMark;
    return true;
  }

  // Makes the folders of the path `relative` below the folder, each new
  // one's parent noted for the next acknowledgement. A file standing where
  // a folder goes takes its marked name first (see RelativePath).
  bool MakeParents(const std::string& relative, BackendError* error) {
    size_t slash = 0;
    while ((slash = relative.find('/', slash)) != std::string::npos) {
      const std::string dir = folder + "/" + relative.substr(0, slash);
      const PathKind kind = grainmere_host::StatPath(dir);
      if (kind != PathKind::kDirectory) {
        IoError io;
        if (kind == PathKind::kFile) {
          if (!grainmere_host::LinkPath(dir, dir + kDisplacedMark, &io) && io.number != EEXIST)
            return FailIo(error, io);
          if (!grainmere_host::RemoveFile(dir, &io)) return FailIo(error, io);
        }
        if (!grainmere_host::MakeDirectory(dir, &io)) return FailIo(error, io);
        NoteFolder(grainmere_host::ParentPath(dir));
      }
      ++slash;
    }
    return true;
  }

  void NoteFolder(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex);
    dirtyFolders.insert(dir);
  }

  void NoteFile(const std::shared_ptr<HostFile>& file) {
    std::lock_guard<std::mutex> lock(mutex);
    dirtyFiles.insert(file);
  }

  void Forget(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    readers.erase(key);
    uncachedReaders.erase(key);
  }

  // The open file of `key` for reads (past the page cache with
  // `uncached`), opened again when the path now names another file. Null
  // with *error on failure; with `uncached`, null with kNotSupported where
  // the file system cannot read that way.
  std::shared_ptr<HostFile> Reader(const std::string& key, bool uncached, BackendError* error) {
    auto& cache = uncached ? uncachedReaders : readers;
    IoError io;
    // A file opened before serves while its path still names it (one
    // look at the path); else the key is found again.
    {
      CachedReader cached;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = cache.find(key);
        if (found != cache.end()) cached = found->second;
      }
      PathStamp stamp;
      if (cached.file != nullptr && grainmere_host::StampOfPath(cached.path, &stamp, &io) &&
          stamp.device == cached.device && stamp.inode == cached.inode)
        return cached.file;
    }
    const std::string path = ObjectFile(key);
    if (path.empty()) {
      FailWith(error, BackendErrorKind::kNotFound, "no object", key);
      return nullptr;
    }
    auto file = std::make_shared<HostFile>();
    const HostFile::Mode mode = uncached ? HostFile::Mode::kReadDirect : HostFile::Mode::kRead;
    if (!HostFile::Open(path, mode, file.get(), &io)) {
      if (uncached && io.number == EINVAL) {
        FailWith(error, BackendErrorKind::kNotSupported, "cannot read past the cache", key);
      } else {
        FailIo(error, io);
      }
      return nullptr;
    }
    uint64_t device = 0, inode = 0;
    if (!file->Identify(&device, &inode, &io)) {
      FailIo(error, io);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    cache[key] = CachedReader{file, path, device, inode};
    return file;
  }

  // A new scratch file's path in tmp/.
  std::string ScratchPath() {
    const uint64_t n = ++scratchCount;
    return folder + "/" + kScratchFolder + "/" + std::to_string(grainmere_host::ProcessId()) +
           "-" + std::to_string(n) + ".part";
  }

  bool MakeScratchFolder(BackendError* error) {
    IoError io;
    if (!grainmere_host::MakeDirectory(folder + "/" + kScratchFolder, &io)) return FailIo(error, io);
    return true;
  }

  struct CachedReader {
    std::shared_ptr<HostFile> file;
    std::string path;  // the file's path when it was opened
    uint64_t device = 0;
    uint64_t inode = 0;
  };

  const std::string folder;
  const bool readOnly;
  std::mutex mutex;  // guards what follows
  std::map<std::string, CachedReader> readers;
  std::map<std::string, CachedReader> uncachedReaders;
  std::set<std::shared_ptr<HostFile>> dirtyFiles;  // written since the last acknowledgement
  std::set<std::string> dirtyFolders;              // entries changed likewise
  bool failed = false;                             // an acknowledgement failed: failure says how
  BackendError failure;
  std::atomic<uint64_t> scratchCount{0};  // names scratch files apart; taken without the mutex
};

namespace {

using State = LocalBackend::State;

// An object written in tmp/ and linked to its key at Finish.
class LocalWriter final : public ObjectWriter {
 public:
  LocalWriter(std::shared_ptr<State> state, std::string key, std::string scratch,
              std::shared_ptr<HostFile> file)
      : state_(std::move(state)),
        key_(std::move(key)),
        scratch_(std::move(scratch)),
        file_(std::move(file)) {}
  ~LocalWriter() override {
    if (done_) return;
    file_->Close();
    IoError ignored;
    grainmere_host::RemoveFile(scratch_, &ignored);
  }

  bool Append(const uint8_t* data, size_t n, BackendError* error) override {
    if (done_) return FailWith(error, BackendErrorKind::kInvalid, "writer already finished", key_);
    IoError io;
    if (!file_->WriteAt(size_, data, n, &io)) return FailIo(error, io);
    size_ += n;
    return true;
  }

  bool Finish(BackendError* error) override {
    if (done_) return FailWith(error, BackendErrorKind::kInvalid, "writer already finished", key_);
    std::string path;
    if (!state_->ObjectFile(key_).empty())
      return FailWith(error, BackendErrorKind::kExists, "cannot write", key_);
    if (!state_->NewObjectFile(key_, &path, error)) return false;
    IoError io;
    if (!grainmere_host::LinkPath(scratch_, path, &io)) {
      if (io.number == EEXIST) return FailWith(error, BackendErrorKind::kExists, "cannot write", key_);
      return FailIo(error, io);
    }
    done_ = true;
    grainmere_host::RemoveFile(scratch_, &io);
    state_->NoteFile(file_);
    state_->NoteFolder(grainmere_host::ParentPath(path));
    return true;
  }

  uint64_t size() const override { return size_; }

 private:
  std::shared_ptr<State> state_;
  const std::string key_;
  const std::string scratch_;
  std::shared_ptr<HostFile> file_;
  uint64_t size_ = 0;
  bool done_ = false;
};

// An object's file held open for reads.
class LocalReader final : public ObjectReader {
 public:
  explicit LocalReader(std::shared_ptr<HostFile> file) : file_(std::move(file)) {}
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, BackendError* error) override {
    IoError io;
    if (!file_->ReadAt(offset, buffer, n, got, &io)) return FailIo(error, io);
    return true;
  }

 private:
  std::shared_ptr<HostFile> file_;
};

// A file written in place.
class LocalAppendObject final : public AppendObject {
 public:
  LocalAppendObject(std::shared_ptr<State> state, std::shared_ptr<HostFile> file,
                    std::unique_ptr<HostFile> uncached)
      : state_(std::move(state)), file_(std::move(file)), uncached_(std::move(uncached)) {}

  bool WriteAt(uint64_t offset, const uint8_t* data, size_t n, BackendError* error) override {
    IoError io;
    if (!file_->WriteAt(offset, data, n, &io)) return FailIo(error, io);
    state_->NoteFile(file_);
    return true;
  }

  size_t UncachedAlignment() const override { return uncached_ != nullptr ? kUncachedAlignment : 0; }

  bool WriteUncachedAt(uint64_t offset, const uint8_t* data, size_t n,
                       BackendError* error) override {
    if (uncached_ == nullptr)
      return FailWith(error, BackendErrorKind::kNotSupported, "cannot write past the cache",
                      file_->path());
    IoError io;
    bool ok = uncached_->WriteAt(offset, data, n, &io);
    // A file system that took the open but refuses the write itself.
    if (!ok && io.number == EINVAL) ok = file_->WriteAt(offset, data, n, &io);
    if (!ok) return FailIo(error, io);
    state_->NoteFile(file_);
    return true;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<HostFile> file_;
  std::unique_ptr<HostFile> uncached_;  // the same file past the page cache; null where not
};

// A lock file held with flock, its lease's end on this host's clocks.
class LocalLease final : public Lease {
 public:
  LocalLease(std::string name, std::string path, HostFile file, uint64_t device, uint64_t inode,
             uint32_t leaseSeconds)
      : name_(std::move(name)),
        path_(std::move(path)),
        file_(std::move(file)),
        device_(device),
        inode_(inode),
        leaseSeconds_(leaseSeconds),
        end_(std::chrono::steady_clock::now() + std::chrono::seconds(leaseSeconds)) {}

  bool Renew(BackendError* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!CheckLocked(error)) return false;
    end_ = std::chrono::steady_clock::now() + std::chrono::seconds(leaseSeconds_);
    StampEnd(&file_, leaseSeconds_);
    return true;
  }

  bool Check(BackendError* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return CheckLocked(error);
  }

  bool Release(BackendError*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    file_.Close();
    return true;
  }

  // Marks the lock file with the end of a lease of leaseSeconds from now,
  // for takers that look for lapsed holders. Best effort: a holder that
  // cannot mark it keeps its lock while it lives all the same, since a
  // taker that breaks it must replace the file, which the holder's checks
  // see.
  static void StampEnd(HostFile* file, uint32_t leaseSeconds) {
    IoError ignored;
    file->SetModifiedTime(WallNow() + int64_t{leaseSeconds} * 1000000000, &ignored);
  }

 private:
  bool CheckLocked(BackendError* error) {
    if (released_) return FailText(error, BackendErrorKind::kNotFound, "lock " + name_ + ": released");
    if (std::chrono::steady_clock::now() > end_)
      return FailText(error, BackendErrorKind::kNotFound,
                      "lock " + name_ + ": its lease ran out before it was renewed");
    PathStamp stamp;
    IoError io;
    if (!grainmere_host::StampOfPath(path_, &stamp, &io)) {
      if (io.number == ENOENT)
        return FailText(error, BackendErrorKind::kNotFound,
                        "lock " + name_ + ": its file " + path_ + " was removed");
      return FailIo(error, io);
    }
    if (stamp.device != device_ || stamp.inode != inode_)
      return FailText(error, BackendErrorKind::kNotFound,
                      "lock " + name_ + ": its file " + path_ + " was replaced");
    return true;
  }

  const std::string name_;
  const std::string path_;
  std::mutex mutex_;  // guards what follows
  HostFile file_;
  const uint64_t device_;
  const uint64_t inode_;
  const uint32_t leaseSeconds_;
  std::chrono::steady_clock::time_point end_;
  bool released_ = false;
};

// Opens the lock file `path` (made when missing where the folder can be
// written, else opened for reading) and tries to lock it in `mode`.
bool OpenAndLock(const std::string& path, LockMode mode, bool readOnly, HostFile* file,
                 bool* taken, IoError* io) {
  if (readOnly || !HostFile::Open(path, HostFile::Mode::kAppend, file, io)) {
    if (readOnly) io->number = EROFS;
    if (KindOf(io->number) != BackendErrorKind::kDenied) return false;
    if (!HostFile::Open(path, HostFile::Mode::kRead, file, io)) return false;
  }
  return mode == LockMode::kExclusive ? file->TryLockExclusive(taken, io)
                                      : file->TryLockShared(taken, io);
}

}  // namespace

LocalBackend::LocalBackend(const std::string& folder, bool readOnly)
    : state_(std::make_shared<State>(folder, readOnly)) {}

LocalBackend::~LocalBackend() = default;

const std::string& LocalBackend::folder() const { return state_->folder; }

std::string LocalBackend::Describe() const { return "local folder " + state_->folder; }

bool LocalBackend::PutIfAbsent(const std::string& key, const uint8_t* data, size_t n,
                               BackendError* error) {
  std::unique_ptr<ObjectWriter> writer;
  return NewObjectWriter(key, &writer, error) && writer->Append(data, n, error) &&
         writer->Finish(error);
}

bool LocalBackend::NewObjectWriter(const std::string& key, std::unique_ptr<ObjectWriter>* writer,
                                   BackendError* error) {
  writer->reset();
  if (!CheckKey(key, error) || !state_->CheckWritable(key, error)) return false;
  if (!state_->ObjectFile(key).empty())
    return FailWith(error, BackendErrorKind::kExists, "cannot write", key);
  if (!state_->MakeScratchFolder(error)) return false;
  const std::string scratch = state_->ScratchPath();
  auto file = std::make_shared<HostFile>();
  IoError io;
  if (!HostFile::Open(scratch, HostFile::Mode::kCreateExclusive, file.get(), &io))
    return FailIo(error, io);
  writer->reset(new LocalWriter(state_, key, scratch, std::move(file)));
  return true;
}

bool LocalBackend::Get(const std::string& key, uint64_t offset, void* buffer, size_t n,
                       size_t* got, BackendError* error) {
  *got = 0;
  if (!CheckKey(key, error)) return false;
  std::shared_ptr<HostFile> file = state_->Reader(key, false, error);
  if (file == nullptr) return false;
  IoError io;
  if (!file->ReadAt(offset, buffer, n, got, &io)) return FailIo(error, io);
  return true;
}

bool LocalBackend::NewObjectReader(const std::string& key, std::unique_ptr<ObjectReader>* reader,
                                   BackendError* error) {
  reader->reset();
  if (!CheckKey(key, error)) return false;
  std::shared_ptr<HostFile> file = state_->Reader(key, false, error);
  if (file == nullptr) return false;
  reader->reset(new LocalReader(std::move(file)));
  return true;
}

bool LocalBackend::GetUncached(const std::string& key, uint64_t offset, size_t n,
                               UncachedBuffer* buffer, const uint8_t** data, size_t* got,
                               BackendError* error) {
  *data = nullptr;
  *got = 0;
  if (!CheckKey(key, error)) return false;
  std::shared_ptr<HostFile> file = state_->Reader(key, true, error);
  if (file == nullptr) return false;
  // Whole alignment units around the bytes asked for; the last may end
  // past the file, and the read is then short.
  const uint64_t from = offset / kUncachedAlignment * kUncachedAlignment;
  const uint64_t to = (offset + n + kUncachedAlignment - 1) / kUncachedAlignment * kUncachedAlignment;
  uint8_t* room = buffer->Reserve(static_cast<size_t>(to - from), kUncachedAlignment);
  if (room == nullptr)
    return FailWith(error, BackendErrorKind::kIo, "no memory to read", key);
  size_t read = 0;
  IoError io;
  if (!file->ReadAt(from, room, static_cast<size_t>(to - from), &read, &io)) {
    if (io.number == EINVAL)
      return FailWith(error, BackendErrorKind::kNotSupported, "cannot read past the cache", key);
    return FailIo(error, io);
  }
  const size_t skip = static_cast<size_t>(offset - from);
  *got = read > skip ? std::min(n, read - skip) : 0;
  *data = room + skip;
  return true;
}

bool LocalBackend::Stat(const std::string& key, uint64_t* size, BackendError* error) {
  *size = 0;
  if (!CheckKey(key, error)) return false;
  const std::string path = state_->ObjectFile(key);
  if (path.empty()) return FailWith(error, BackendErrorKind::kNotFound, "no object", key);
  IoError io;
  if (!grainmere_host::FileSizeAt(path, size, &io)) return FailIo(error, io);
  return true;
}

bool LocalBackend::Delete(const std::string& key, BackendError* error) {
  if (!CheckKey(key, error) || !state_->CheckWritable(key, error)) return false;
  const std::string path = state_->ObjectFile(key);
  if (path.empty()) return true;
  IoError io;
  if (!grainmere_host::RemoveFile(path, &io)) return FailIo(error, io);
  state_->Forget(key);
  state_->NoteFolder(grainmere_host::ParentPath(path));
  return true;
}

bool LocalBackend::List(const std::string& prefix, const std::string& startAfter, size_t maxKeys,
                        std::vector<ObjectEntry>* entries, bool* more, BackendError* error) {
  entries->clear();
  *more = false;
  // Folders to walk: the path below the folder and the start of the keys
  // in it ("a/" for folder a, "ab" for the first piece of a long one).
  struct Walk {
    std::string relative;
    std::string keyStart;
  };
  std::vector<Walk> pending{Walk{"", ""}};
  std::vector<ObjectEntry> found;
  while (!pending.empty()) {
    const Walk walk = pending.back();
    pending.pop_back();
    const std::string dir = walk.relative.empty() ? state_->folder
                                                  : state_->folder + "/" + walk.relative;
    std::vector<std::string> names;
    IoError io;
    if (!grainmere_host::ListDirectoryNames(dir, &names, &io)) {
      if (io.number == ENOENT || io.number == ENOTDIR) continue;
      return FailIo(error, io);
    }
    for (const std::string& name : names) {
      if (walk.relative.empty() && (name == kLocksFolder || name == kScratchFolder)) continue;
      const std::string path = dir + "/" + name;
      const std::string relative = walk.relative.empty() ? name : walk.relative + "/" + name;
      const PathKind kind = grainmere_host::StatPath(path);
      std::string key = walk.keyStart + name;
      if (kind == PathKind::kDirectory) {
        // Walked only when keys in it can begin with the prefix.
        key = name.back() == kPieceMark ? key.substr(0, key.size() - 1) : key + "/";
        const size_t common = std::min(key.size(), prefix.size());
        if (key.compare(0, common, prefix, 0, common) == 0) pending.push_back(Walk{relative, key});
        continue;
      }
      if (kind != PathKind::kFile) continue;
      if (name.back() == kDisplacedMark) key.pop_back();
      if (key.compare(0, prefix.size(), prefix) != 0 || key <= startAfter || !IsValidKey(key))
        continue;
      uint64_t size = 0;
      if (!grainmere_host::FileSizeAt(path, &size, &io)) {
        if (io.number == ENOENT) continue;  // deleted meanwhile
        return FailIo(error, io);
      }
      found.push_back(ObjectEntry{key, size});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const ObjectEntry& a, const ObjectEntry& b) { return a.key < b.key; });
  if (maxKeys != 0 && found.size() > maxKeys) {
    found.resize(maxKeys);
    *more = true;
  }
  *entries = std::move(found);
  return true;
}

bool LocalBackend::CompareAndSwap(const std::string& key, const std::vector<uint8_t>* expected,
                                  const uint8_t* data, size_t n, BackendError* error) {
  if (!CheckKey(key, error) || !state_->CheckWritable(key, error)) return false;
  // Swaps of one key, in every process, take turns on a lock file of their
  // own (locks/<key>.swap, a name no lock takes).
  const std::string swapRelative = std::string(kLocksFolder) + "/" + RelativePath(key) + ".swap";
  const std::string swapPath = state_->folder + "/" + swapRelative;
  if (!state_->MakeParents(swapRelative, error)) return false;
  HostFile turn;
  IoError io;
  const auto giveUp = std::chrono::steady_clock::now() + kSwapWait;
  for (;;) {
    bool taken = false;
    if (!OpenAndLock(swapPath, LockMode::kExclusive, false, &turn, &taken, &io)) return FailIo(error, io);
    if (taken) break;
    if (std::chrono::steady_clock::now() > giveUp)
      return FailWith(error, BackendErrorKind::kTimedOut, "cannot swap", key);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string path = state_->ObjectFile(key);
  const bool exists = !path.empty();
  if (exists != (expected != nullptr))
    return FailWith(error, BackendErrorKind::kConflict, "cannot swap", key);
  if (expected != nullptr) {
    std::vector<uint8_t> current(expected->size() + 1);
    size_t got = 0;
    if (!Get(key, 0, current.data(), current.size(), &got, error)) return false;
    current.resize(got);
    if (current != *expected) return FailWith(error, BackendErrorKind::kConflict, "cannot swap", key);
  }
  if (!state_->MakeScratchFolder(error) || (!exists && !state_->NewObjectFile(key, &path, error)))
    return false;
  const std::string scratch = state_->ScratchPath();
  auto file = std::make_shared<HostFile>();
  if (!HostFile::Open(scratch, HostFile::Mode::kCreateExclusive, file.get(), &io) ||
      !file->WriteAt(0, data, n, &io)) {
    grainmere_host::RemoveFile(scratch, &io);
    return FailIo(error, io);
  }
  // A new key must still be free (a put may have taken it); an old one is
  // replaced at once.
  const bool placed = expected == nullptr ? grainmere_host::LinkPath(scratch, path, &io)
                                          : grainmere_host::RenamePath(scratch, path, &io);
  IoError ignored;
  grainmere_host::RemoveFile(scratch, &ignored);
  if (!placed) {
    if (io.number == EEXIST) return FailWith(error, BackendErrorKind::kConflict, "cannot swap", key);
    return FailIo(error, io);
  }
  state_->Forget(key);
  state_->NoteFile(file);
  state_->NoteFolder(grainmere_host::ParentPath(path));
  return true;
}

bool LocalBackend::Lock(const std::string& name, LockMode mode, uint32_t leaseSeconds,
                        std::unique_ptr<Lease>* lease, BackendError* error) {
  lease->reset();
  if (!IsValidKey(name)) return FailWith(error, BackendErrorKind::kInvalid, "lock", "\"" + name + "\"");
  const std::string relative = std::string(kLocksFolder) + "/" + RelativePath(name) + ".lock";
  IoError io;
  if (!state_->readOnly && grainmere_host::StatPath(state_->folder + "/" + kLocksFolder) == PathKind::kMissing &&
      !grainmere_host::MakeDirectory(state_->folder + "/" + kLocksFolder, &io) &&
      KindOf(io.number) != BackendErrorKind::kDenied)
    return FailIo(error, io);
  if (!state_->readOnly && !state_->MakeParents(relative, error) &&
      error->kind != BackendErrorKind::kDenied)
    return false;
  const std::string path = state_->folder + "/" + relative;
  HostFile file;
  bool taken = false;
  if (!OpenAndLock(path, mode, state_->readOnly, &file, &taken, &io)) return FailIo(error, io);
  if (!taken) {
    // Held: broken only when every holder let its lease run out, one
    // breaker at a time (locks/<name>.break, a name no lock takes).
    PathStamp stamp;
    if (!grainmere_host::StampOfPath(path, &stamp, &io) || stamp.mtimeNs + kLapseMarginNs >= WallNow())
      return FailWith(error, BackendErrorKind::kBusy, "cannot take the lock", name);
    HostFile breaking;
    bool mine = false;
    const std::string breakPath =
        state_->folder + "/" + kLocksFolder + "/" + RelativePath(name) + ".break";
    uint64_t device = 0, inode = 0;
    PathStamp again;
    if (state_->readOnly ||
        !OpenAndLock(breakPath, LockMode::kExclusive, false, &breaking, &mine, &io) || !mine ||
        !file.Identify(&device, &inode, &io) || !grainmere_host::StampOfPath(path, &again, &io) ||
        again.device != device || again.inode != inode ||
        again.mtimeNs + kLapseMarginNs >= WallNow() ||
        !grainmere_host::RemoveFile(path, &io) ||
        !OpenAndLock(path, mode, false, &file, &taken, &io) ||
        !taken)
      return FailWith(error, BackendErrorKind::kBusy, "cannot take the lock", name);
  }
  uint64_t device = 0, inode = 0;
  if (!file.Identify(&device, &inode, &io)) return FailIo(error, io);
  LocalLease::StampEnd(&file, leaseSeconds);
  lease->reset(new LocalLease(name, path, std::move(file), device, inode, leaseSeconds));
  return true;
}

bool LocalBackend::WaitAcknowledged(BackendError* error) {
  std::set<std::shared_ptr<HostFile>> files;
  std::set<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->failed) {
      *error = state_->failure;
      return false;
    }
    files.swap(state_->dirtyFiles);
    folders.swap(state_->dirtyFolders);
  }
  IoError io;
  bool ok = true;
  for (const auto& file : files) {
    if (!file->Sync(&io)) {
      ok = false;
      break;
    }
  }
  for (auto it = folders.begin(); ok && it != folders.end(); ++it) {
    if (!grainmere_host::SyncDirectory(*it, &io)) ok = false;
  }
  if (ok) return true;
  FailIo(error, io);
  // The system may have dropped the bytes it could not write and report
  // success for the same file the next time: every later call fails.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failed = true;
  state_->failure = *error;
  return false;
}

bool LocalBackend::NewAppendObject(const std::string& key, std::unique_ptr<AppendObject>* object,
                                   BackendError* error) {
  object->reset();
  if (!CheckKey(key, error) || !state_->CheckWritable(key, error)) return false;
  if (!state_->ObjectFile(key).empty())
    return FailWith(error, BackendErrorKind::kExists, "cannot make", key);
  std::string path;
  if (!state_->NewObjectFile(key, &path, error)) return false;
  auto file = std::make_shared<HostFile>();
  IoError io;
  if (!HostFile::Open(path, HostFile::Mode::kCreateExclusive, file.get(), &io)) {
    if (io.number == EEXIST) return FailWith(error, BackendErrorKind::kExists, "cannot make", key);
    return FailIo(error, io);
  }
  state_->NoteFolder(grainmere_host::ParentPath(path));
  // Where the file system takes no direct writes, every write goes
  // through the page cache.
  std::unique_ptr<HostFile> uncached(new HostFile());
  if (!HostFile::Open(path, HostFile::Mode::kWriteDirect, uncached.get(), &io)) uncached.reset();
  object->reset(new LocalAppendObject(state_, std::move(file), std::move(uncached)));
  return true;
}

bool LocalBackend::RemoveScratch(uint64_t* removed, BackendError* error) {
  *removed = 0;
  if (!state_->CheckWritable("tmp/", error)) return false;
  const std::string dir = state_->folder + "/" + kScratchFolder;
  std::vector<std::string> names;
  IoError io;
  if (!grainmere_host::ListDirectoryNames(dir, &names, &io)) {
    if (io.number == ENOENT) return true;
    return FailIo(error, io);
  }
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    if (grainmere_host::StatPath(path) == PathKind::kFile && grainmere_host::RemoveFile(path, &io))
      ++*removed;
  }
  return true;
}

}  // namespace grainmere_backends
