/*
 * Wraps the POSIX file calls so that failures come back as false plus an IoError. Fail builds that
 * error from errno, so it has to run straight after the failed call, before any cleanup. HostFile
 * owns one descriptor, with -1 meaning closed; Open hands it over only once every check has
 * passed, and the reads, writes and locks then work on it. The functions that take a path keep no
 * state. To make a new or renamed file last through a crash, sync its data first, then its folder
 * with SyncDirectory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/host_file.h"

namespace grainmere_host {
namespace {

// Store files and folders are for their owner alone.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

}  // namespace

// Only a capital followed by something other than a capital is lowered, so a text that opens with
// an acronym keeps it.
std::string ErrorNumberText(int number) {
  std::string text = std::strerror(number);
  // "No space left on device" reads as "no space left on device" after a
  // colon.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

// Copies errno before building the text, since allocation may change it. Returns false in every
// case so that callers can return its result directly; error may be null.
bool Fail(IoError* error, const char* what, const std::string& path) {
  int number = errno;
  if (error != nullptr) {
    error->number = number;
    error->text = std::string(what) + " " + path + ": " + ErrorNumberText(number);
  }
  return false;
}

}  // namespace

bool IoError::DiskFull() const { return number == ENOSPC || number == EDQUOT; }

HostFile::~HostFile() { Close(); }

// The source is left at -1, so its destructor cannot close the descriptor that now belongs here.
HostFile::HostFile(HostFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  // Without this test, a self-move would close the file and then keep the dead descriptor number.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool HostFile::Open(const std::string& path, Mode mode, HostFile* file, IoError* error) {
  file->Close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kReadWrite:
      flags |= O_RDWR;
      break;
    case Mode::kCreateExclusive:
      // O_EXCL makes the check and the creation one step: of two processes racing for a name, one
      // gets EEXIST.
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case Mode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case Mode::kWriteDirect:
      flags |= O_WRONLY | O_DIRECT;
      break;
    case Mode::kReadDirect:
      flags |= O_RDONLY | O_DIRECT;
      break;
  }
  int fd;
  do {
    // The mode counts only when the file is created, and the umask can remove bits from it, hence
    // the fchmod below.
    fd = ::open(path.c_str(), flags, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(error, "cannot open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // Opening a folder for reading succeeds, so it is refused here. The fstat that found it set no
    // error, so errno is supplied for Fail.
    if (S_ISDIR(st.st_mode)) errno = EISDIR;
    Fail(error, "cannot open", path);
    ::close(fd);
    return false;
  }
  // A file these modes make is private whatever the umask (an existing
  // one, such as a log made by an older program, is made private too).
  if ((mode == Mode::kCreateExclusive || mode == Mode::kAppend) &&
      (st.st_mode & 07777) != kPrivateFileMode &&
      ::fchmod(fd, kPrivateFileMode) != 0) {
    Fail(error, "cannot set the mode of", path);
    ::close(fd);
    return false;
  }
  file->fd_ = fd;
  file->path_ = path;
  return true;
}

// pread leaves the shared file position alone, which lets threads read at once. Asked for 100
// bytes with 60 left, the first pass gets 60, the next gets 0, and the result is true with *got =
// 60; callers must check the count.
bool HostFile::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, IoError* error) const {
  *got = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (*got < n) {
    ssize_t r = ::pread(fd_, p + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(error, "cannot read", path_);
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

// Continues after a short write. On failure, the pieces already written stay in the file.
bool HostFile::WriteAt(uint64_t offset, const void* buffer, size_t n, IoError* error) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(error, "cannot write", path_);
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// O_APPEND picks the position for each write call, so if one comes up short, another writer's
// bytes may land between the pieces.
bool HostFile::Append(const void* buffer, size_t n, IoError* error) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd_, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(error, "cannot write", path_);
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// fdatasync also flushes the metadata needed to read the data back, such as a new size, but can
// leave out the times.
bool HostFile::Sync(IoError* error) {
  if (::fdatasync(fd_) != 0) return Fail(error, "cannot sync", path_);
  return true;
}

bool HostFile::Size(uint64_t* size, IoError* error) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(error, "cannot examine", path_);
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Three outcomes: true with *taken set, true with *taken false when the lock is held elsewhere,
// and false for a real error. LOCK_NB turns waiting into EWOULDBLOCK.
static bool TryLock(int fd, int how, bool* taken, IoError* error, const std::string& path) {
  *taken = false;
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) {
      *taken = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return true;
    return Fail(error, "cannot lock", path);
  }
}

// On a file already holding the shared lock this is a conversion. flock drops the old lock first,
// so *taken false can leave the file with no lock at all.
bool HostFile::TryLockExclusive(bool* taken, IoError* error) {
  return TryLock(fd_, LOCK_EX, taken, error, path_);
}

bool HostFile::TryLockShared(bool* taken, IoError* error) {
  return TryLock(fd_, LOCK_SH, taken, error, path_);
}

bool HostFile::Identify(uint64_t* device, uint64_t* inode, IoError* error) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(error, "cannot examine", path_);
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool HostFile::SetModifiedTime(int64_t nanoseconds, IoError* error) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT keeps the access time as it is. For the other entry, 1500000000 splits into 1
  // second and 500000000 nanoseconds.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  if (::futimens(fd_, times) != 0) return Fail(error, "cannot set the time of", path_);
  return true;
}

void HostFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second Close, or the destructor after it, do nothing.
  fd_ = -1;
}

// stat follows symbolic links, so a link reports its target's kind and a dangling one is kMissing.
PathKind StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

bool StampOfPath(const std::string& path, PathStamp* stamp, IoError* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(error, "cannot examine", path);
  stamp->device = static_cast<uint64_t>(st.st_dev);
  stamp->inode = static_cast<uint64_t>(st.st_ino);
  // The seconds are widened before multiplying; 2 s and 5 ns give 2000000005.
  stamp->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// Both names then share one inode, so they must lie on the same file system.
bool LinkPath(const std::string& from, const std::string& to, IoError* error) {
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(error, "cannot make", to);
  return true;
}

bool FileSizeAt(const std::string& path, uint64_t* size, IoError* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(error, "cannot examine", path);
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool MakeDirectory(const std::string& path, IoError* error) {
  if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) {
    // The umask may have taken bits away; the folder gets exactly 0700.
    if (::chmod(path.c_str(), kPrivateFolderMode) != 0)
      return Fail(error, "cannot set the mode of", path);
    return true;
  }
  // EEXIST also comes back when a plain file has the name, so the kind is checked; a link to a
  // folder passes.
  if (errno == EEXIST && StatPath(path) == PathKind::kDirectory) return true;
  return Fail(error, "cannot make folder", path);
}

bool ListDirectoryNames(const std::string& path, std::vector<std::string>* names, IoError* error) {
  names->clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(error, "cannot list", path);
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // start at 0.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names->push_back(entry->d_name);
  }
  bool ok = errno == 0;
  if (!ok) Fail(error, "cannot list", path);
  ::closedir(dir);
  return ok;
}

bool SyncDirectory(const std::string& path, IoError* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open folder", path);
  bool ok = ::fsync(fd) == 0;
  // Reported before the close, which could overwrite errno.
  if (!ok) Fail(error, "cannot sync folder", path);
  ::close(fd);
  return ok;
}

bool MakePrivate(const std::string& path, IoError* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(error, "cannot examine", path);
  mode_t mode = S_ISDIR(st.st_mode) ? kPrivateFolderMode : kPrivateFileMode;
  // The mask 07777 includes the setuid, setgid and sticky bits, so 04600 is reset to 0600 as well
  // as 0644.
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
    return Fail(error, "cannot set the mode of", path);
  return true;
}

bool CanonicalPath(const std::string& path, std::string* canonical, IoError* error) {
  canonical->clear();
  // Given a null buffer, realpath allocates the result, which is freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Fail(error, "cannot resolve", path);
  *canonical = resolved;
  ::free(resolved);
  return true;
}

bool CheckWritable(const std::string& path, IoError* error) {
  if (::access(path.c_str(), W_OK) != 0) return Fail(error, "cannot write to", path);
  return true;
}

// Works within one file system only; across two, rename fails with EXDEV.
bool RenamePath(const std::string& from, const std::string& to, IoError* error) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(error, "cannot rename", from + " to " + to);
  return true;
}

bool RemoveFile(const std::string& path, IoError* error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return Fail(error, "cannot remove", path);
}

// "a/b" gives "a", "/x" gives "/" and "a/b/" gives "a/b", for which BaseName returns an empty
// string.
std::string ParentPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[PATH_MAX];
  // If the current folder cannot be had, the path comes back still relative.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
  return std::string(buffer) + "/" + path;
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the count.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int StderrColumns() {
  struct winsize ws;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

uint64_t ProcessId() { return static_cast<uint64_t>(::getpid()); }

}  // namespace grainmere_host
