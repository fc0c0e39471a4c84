// The local file system as the store and the command use it: files by
// descriptor, folders, locks, and a few facts about the running program.
// The store's only contact with the operating system; every call reports
// failure with the system's error number and a line of text.
//
// Files and folders made here are private to their owner whatever the
// umask: files 0600, folders 0700.
#ifndef GRAINMERE_PLATFORM_HOST_HOST_FILE_H_
#define GRAINMERE_PLATFORM_HOST_HOST_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace grainmere_host {

// Why an operation on the file system failed.
struct IoError {
  int number = 0;    // the system's error number; 0 when none applies
  std::string text;  // what failed, with the path, for a person to read
  // True when the failure was a full disk or an exhausted quota.
  bool DiskFull() const;
};

// The system's words for error number `number`, starting in lower case
// ("no space left on device", "permission denied").
std::string ErrorNumberText(int number);

// An open file. Move-only; the destructor closes it. Calls on one object
// must not overlap, except ReadAt, which any number of threads may call.
class HostFile {
 public:
  enum class Mode {
    kRead,             // an existing file, read only
    kReadWrite,        // an existing file, read and write
    kCreateExclusive,  // a new file (fails when it exists), read and write;
                       // made 0600
    kAppend,           // created if missing; made 0600; every write goes
                       // to the end
    kWriteDirect,      // an existing file, written past the page cache:
                       // every write's buffer, offset and length must be
                       // multiples of kDirectAlignment. Fails where the
                       // file system cannot do that.
    kReadDirect,       // an existing file, read past the page cache, with
                       // the same alignment for every read.
  };
  // The alignment kWriteDirect asks of buffers, offsets and lengths.
  static constexpr size_t kDirectAlignment = 4096;

  HostFile() = default;
  ~HostFile();
  HostFile(HostFile&& other) noexcept;
  HostFile& operator=(HostFile&& other) noexcept;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Opens `path`; on failure *file is left closed.
  static bool Open(const std::string& path, Mode mode, HostFile* file, IoError* error);

  bool IsOpen() const { return fd_ >= 0; }
  // Reads up to n bytes at `offset` into buffer[0, n); *got is the count,
  // short only at the end of the file.
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got, IoError* error) const;
  // Writes buffer[0, n) at `offset`, all of it or fail.
  bool WriteAt(uint64_t offset, const void* buffer, size_t n, IoError* error);
  // Writes buffer[0, n) at the end (kAppend files), all of it or fail.
  bool Append(const void* buffer, size_t n, IoError* error);
  // Forces the file's data to stable storage.
  bool Sync(IoError* error);
  // The file's size in bytes.
  bool Size(uint64_t* size, IoError* error) const;
  // Takes an exclusive advisory lock without waiting: true with *taken false
  // when another open file holds it (this process's included). The lock
  // goes with the descriptor.
  bool TryLockExclusive(bool* taken, IoError* error);
  // Takes a shared advisory lock without waiting, like TryLockExclusive.
  bool TryLockShared(bool* taken, IoError* error);
  // The device and inode of the open file into *device and *inode: what
  // tells it from a file that later took its path.
  bool Identify(uint64_t* device, uint64_t* inode, IoError* error) const;
  // Sets the file's modification time to `nanoseconds` since 1970 UTC
  // (a time ahead included). False with *error when the system refuses.
  bool SetModifiedTime(int64_t nanoseconds, IoError* error);
  // Closes the file (and drops its lock); nothing when already closed.
  void Close();
  // The path given to Open, for messages.
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Kind of a path on the file system.
enum class PathKind { kMissing, kFile, kDirectory, kOther };
// What `path` is; kMissing also when it cannot be examined.
PathKind StatPath(const std::string& path);
// What the file system holds at a path: which file, and when its data last
// changed.
struct PathStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtimeNs = 0;  // nanoseconds since 1970 UTC
};
// The stamp of `path` into *stamp. False with *error (number ENOENT when
// nothing is there) otherwise.
bool StampOfPath(const std::string& path, PathStamp* stamp, IoError* error);
// Gives the file `from` the further name `to`, which must be free: false
// with *error (number EEXIST) when `to` exists, and nothing changes.
bool LinkPath(const std::string& from, const std::string& to, IoError* error);
// Size of the file at `path`.
bool FileSizeAt(const std::string& path, uint64_t* size, IoError* error);
// Makes the folder `path` with mode 0700; true when it exists already as a
// folder (its mode is then left alone). False with *error otherwise.
bool MakeDirectory(const std::string& path, IoError* error);
// The names in folder `path`, without "." and "..", in no order.
bool ListDirectoryNames(const std::string& path, std::vector<std::string>* names, IoError* error);
// Forces the folder's entries (new, renamed, removed files) to stable
// storage.
bool SyncDirectory(const std::string& path, IoError* error);
// Sets the file or folder `path` to 0600 or 0700. False with *error when
// it cannot be examined or changed.
bool MakePrivate(const std::string& path, IoError* error);
// The absolute path of `path` with every symbolic link, "." and ".."
// resolved, into *canonical. False with *error (and *canonical empty)
// when a component is missing or cannot be read.
bool CanonicalPath(const std::string& path, std::string* canonical, IoError* error);
// True when this process may write in the folder or file `path`; false
// with *error (a read-only file system, permission denied) otherwise.
bool CheckWritable(const std::string& path, IoError* error);
// Renames `from` to `to`, replacing `to` atomically if it exists.
bool RenamePath(const std::string& from, const std::string& to, IoError* error);
// Removes the file `path`; true when it was not there.
bool RemoveFile(const std::string& path, IoError* error);
// The folder part of `path` ("." when it has none).
std::string ParentPath(const std::string& path);
// The last component of `path`.
std::string BaseName(const std::string& path);
// `path` made absolute against the current folder (not resolving links).
std::string AbsolutePath(const std::string& path);
// The path of the running executable; empty when unknown.
std::string ExecutablePath();
// True when standard error is a terminal.
bool StderrIsTerminal();
// The number of columns of the terminal on standard error; 80 when unknown.
int StderrColumns();
// A value that differs between processes, for unique names.
uint64_t ProcessId();

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_HOST_FILE_H_
