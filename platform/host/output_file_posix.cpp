#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/host/output_file.h"
#include "platform/host/stop_signals.h"

namespace grainmere_host {
namespace {

constexpr mode_t kNewOutputMode = 0600;
constexpr int kMaxLinkHops = 40;

bool Fail(IoError* error, int number, const char* what, const std::string& path) {
  error->number = number;
  error->text = std::string(what) + " " + path + ": " + ErrorNumberText(number);
  return false;
}

// Follows `path` through symbolic links to the file it names: *target is
// its absolute path (the folder part resolved), *st its facts, *missing
// true when nothing is there yet.
bool ResolveTarget(const std::string& path, std::string* target, struct stat* st, bool* missing,
                   IoError* error) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    if (BaseName(current).empty() || BaseName(current) == "." || BaseName(current) == "..") {
      // "out/" or "dir/.": a folder, or nothing a file can be made at.
      if (::stat(current.c_str(), st) == 0 && S_ISDIR(st->st_mode))
        return Fail(error, EISDIR, "cannot write to", path);
      return Fail(error, EINVAL, "cannot write to", path);
    }
    if (::lstat(current.c_str(), st) != 0) {
      if (errno != ENOENT) return Fail(error, errno, "cannot examine", current);
      std::string folder;
      if (!CanonicalPath(ParentPath(current), &folder, error)) return false;
      *target = (folder == "/" ? "" : folder) + "/" + BaseName(current);
      *missing = true;
      return true;
    }
    if (!S_ISLNK(st->st_mode)) {
      std::string folder;
      if (!CanonicalPath(ParentPath(current), &folder, error)) return false;
      *target = (folder == "/" ? "" : folder) + "/" + BaseName(current);
      *missing = false;
      return true;
    }
    char link[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), link, sizeof link - 1);
    if (n < 0) return Fail(error, errno, "cannot read the link", current);
    std::string next(link, static_cast<size_t>(n));
    current = next[0] == '/' ? next : ParentPath(current) + "/" + next;
  }
  return Fail(error, ELOOP, "cannot write to", path);
}

// A folder as the file system knows it, whatever path reaches it: a bind
// mount or a second mount of the same file system shows the same device
// and inode under another path.
struct FolderIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderIdentity& o) const { return device == o.device && inode == o.inode; }
};

constexpr int kMaxStoreDepth = 16;

// Adds `folder` (a link to it followed) and every folder below it (links
// not followed, at most kMaxStoreDepth deep) to *folders.
void CollectFolders(const std::string& folder, int depth, std::vector<FolderIdentity>* folders) {
  struct stat st;
  const int examined = depth == 0 ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st);
  if (examined != 0 || !S_ISDIR(st.st_mode)) return;
  folders->push_back(FolderIdentity{st.st_dev, st.st_ino});
  if (depth >= kMaxStoreDepth) return;
  std::vector<std::string> names;
  IoError ignored;
  if (!ListDirectoryNames(folder, &names, &ignored)) return;
  for (const std::string& name : names) CollectFolders(folder + "/" + name, depth + 1, folders);
}

// Whether the file at the absolute path `target` would lie in one of
// `folders`: its folder, or any folder above it, is one of them.
bool Inside(const std::string& target, const std::vector<FolderIdentity>& folders) {
  std::string folder = ParentPath(target);
  for (;;) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
      for (const FolderIdentity& f : folders)
        if (f == FolderIdentity{st.st_dev, st.st_ino}) return true;
    }
    if (folder == "/" || folder == ".") return false;
    folder = ParentPath(folder);
  }
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, const std::string& forbiddenFolder,
                      IoError* error) {
  Discard();
  if (path == "-") {
    if (StdoutIsTerminal()) {
      error->number = 0;
      error->text = "standard output is a terminal: give -o a file, or send it to a pipe";
      return false;
    }
    kind_ = Kind::kStandardOutput;
    target_ = "-";
    fd_ = STDOUT_FILENO;
    return true;
  }
  std::string target;
  struct stat st;
  bool missing = false;
  if (!ResolveTarget(path, &target, &st, &missing, error)) return false;
  std::vector<FolderIdentity> forbidden;
  if (!forbiddenFolder.empty()) CollectFolders(forbiddenFolder, 0, &forbidden);
  if (Inside(target, forbidden)) {
    error->number = 0;
    error->text = "will not write " + path + ": it is inside the store " + forbiddenFolder;
    return false;
  }
  if (!missing && S_ISDIR(st.st_mode)) return Fail(error, EISDIR, "cannot write to", path);
  if (!missing && !S_ISREG(st.st_mode)) {
    int fd;
    do {
      fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && StopSignalNumber() == 0);
    if (fd < 0) return Fail(error, errno, "cannot open", path);
    fd_ = fd;
    kind_ = Kind::kInPlace;
    target_ = target;
    return true;
  }
  std::string temporary = target + ".partial-" + std::to_string(ProcessId());
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewOutputMode);
  if (fd < 0) return Fail(error, errno, "cannot make", temporary);
  mode_t mode = missing ? kNewOutputMode : (st.st_mode & 07777);
  if (::fchmod(fd, mode) != 0) {
    int number = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return Fail(error, number, "cannot set the mode of", temporary);
  }
  fd_ = fd;
  written_ = 0;
  // Written past the page cache where the file system allows it: a whole
  // disk passed through the page cache costs more in pages found for it
  // than in the copy, and leaves the cache holding it.
  directFd_ = ::open(temporary.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  direct_ = directFd_ >= 0;
  kind_ = Kind::kReplaced;
  target_ = target;
  temporary_ = temporary;
  cleanupSlot_ = AddCleanupPath(temporary);
  return true;
}

bool OutputFile::Write(const void* data, size_t n, IoError* error) {
  if (kind_ == Kind::kReplaced) {
    if (!WriteAt(written_, data, n, error)) return false;
    written_ += n;
    return true;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < n) {
    // A write that a stop signal cut short returns what it wrote (a pipe's
    // does): the rest would wait again, where nothing would end the wait.
    if (StopSignalNumber() != 0) return Fail(error, EINTR, "cannot write", target_);
    ssize_t r = ::write(fd_, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR && StopSignalNumber() == 0) continue;
      return Fail(error, errno, "cannot write", target_);
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool OutputFile::Reserve(uint64_t size, IoError* error) {
  if (kind_ != Kind::kReplaced || size == 0) return true;
  int r;
  do {
    r = ::fallocate(fd_, 0, 0, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR && StopSignalNumber() == 0);
  if (r == 0) return true;
  // A file system that cannot set room aside finds it write by write.
  if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
  return Fail(error, errno,
              ("cannot set aside " + std::to_string(size) + " bytes for").c_str(), temporary_);
}

bool OutputFile::WriteAt(uint64_t offset, const void* data, size_t n, IoError* error) {
  const auto* p = static_cast<const unsigned char*>(data);
  int direct = direct_.load(std::memory_order_relaxed) ? directFd_ : -1;
  if (reinterpret_cast<uintptr_t>(p) % kOutputAlignment != 0 || n % kOutputAlignment != 0 ||
      offset % kOutputAlignment != 0)
    direct = -1;
  size_t done = 0;
  while (done < n) {
    if (StopSignalNumber() != 0) return Fail(error, EINTR, "cannot write", target_);
    ssize_t r = ::pwrite(direct >= 0 ? direct : fd_, p + done, n - done,
                         static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR && StopSignalNumber() == 0) continue;
      if (errno == EINVAL && direct >= 0) {
        // The file system wants other sizes or addresses than these: this
        // piece and the rest go through the page cache. The descriptor
        // stays open until the file is done: another thread may be
        // writing through it.
        direct_.store(false, std::memory_order_relaxed);
        direct = -1;
        continue;
      }
      return Fail(error, errno, "cannot write", target_);
    }
    done += static_cast<size_t>(r);
    // After a short write the rest no longer starts on a boundary.
    if (done < n) direct = -1;
  }
  if (direct < 0) {
    // Starts the writeback and does not wait for it, so that the sync
    // before the rename waits only for the last pieces. A failure here
    // shows again, and is reported, at that sync.
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n),
                      SYNC_FILE_RANGE_WRITE);
  }
  return true;
}

bool OutputFile::Finish(IoError* error) {
  bool ok = true;
  if (kind_ == Kind::kReplaced && fd_ >= 0) {
    // Its writes were complete as each returned; the sync below covers
    // the file whichever descriptor wrote it.
    CloseDirect();
    if (::fdatasync(fd_) != 0) {
      ok = Fail(error, errno, "cannot sync", temporary_);
    } else if (::close(fd_) != 0) {
      fd_ = -1;
      ok = Fail(error, errno, "cannot write", temporary_);
    } else {
      fd_ = -1;
      if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        ok = Fail(error, errno, "cannot rename", temporary_ + " to " + target_);
      else
        temporary_.clear();
    }
    if (ok) ok = SyncDirectory(ParentPath(target_), error);
  } else if (kind_ == Kind::kInPlace && fd_ >= 0) {
    struct stat st;
    // A block device holds what it was given only once flushed; pipes and
    // character devices have nothing to flush.
    if (::fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode) && ::fsync(fd_) != 0)
      ok = Fail(error, errno, "cannot flush", target_);
  }
  if (!ok) {
    Discard();
    return false;
  }
  if (fd_ >= 0 && kind_ != Kind::kStandardOutput) ::close(fd_);
  fd_ = -1;
  DropCleanupPath(cleanupSlot_);
  cleanupSlot_ = -1;
  return true;
}

void OutputFile::CloseDirect() {
  direct_ = false;
  if (directFd_ >= 0) ::close(directFd_);
  directFd_ = -1;
}

void OutputFile::Discard() {
  CloseDirect();
  if (fd_ >= 0 && kind_ != Kind::kStandardOutput) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  DropCleanupPath(cleanupSlot_);
  cleanupSlot_ = -1;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace grainmere_host
