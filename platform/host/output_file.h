// Where a command writes a file it produces (a restored disk): standard
// output, a pipe or device written in place, or a regular file that
// appears under its name only when it is complete.
#ifndef GRAINMERE_PLATFORM_HOST_OUTPUT_FILE_H_
#define GRAINMERE_PLATFORM_HOST_OUTPUT_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/host_file.h"

namespace grainmere_host {

// Pieces that start at a multiple of this address and hold a multiple of
// this many bytes can be written to a replaced file without a copy into
// the page cache.
constexpr size_t kOutputAlignment = HostFile::kDirectAlignment;

// One output, written front to back (a replaced file also at any offset).
// Move is not offered; the destructor discards an output that was not
// finished. Used from one thread at a time, but see WriteAt.
class OutputFile {
 public:
  enum class Kind {
    kStandardOutput,  // "-": this process's standard output
    kInPlace,         // a pipe (FIFO) or a device, written where it is
    kReplaced,        // a regular file or a new path: written under a
                      // temporary name beside it and renamed over it
  };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` for writing. "-" is standard output (refused when it is a
  // terminal). A symbolic link is followed to its target, so the link
  // stays a link; a pipe or a device is opened as it is (never made or
  // cut); a regular file or a missing path gets a new file
  // "<target>.partial-<pid>" (0600, or the mode of the file it replaces),
  // added to the signal cleanup list. Refused: a folder, anything else
  // that cannot be opened for writing, and every path inside the folder
  // `forbiddenFolder` (when not empty), so a store cannot be written over
  // by its own restore. False with *error, and nothing made, on refusal.
  bool Open(const std::string& path, const std::string& forbiddenFolder, IoError* error);

  // Writes data[0, n) after what was written before, all of it or fail.
  // Fails with EINTR once a stop signal has arrived. A replaced file takes
  // it as WriteAt at the end of what was written.
  bool Write(const void* data, size_t n, IoError* error);
  // For a replaced file: sets room aside for `size` bytes at once (the
  // file then reads as that long, zeros where nothing is written yet), so
  // that writes below it need not wait for the file system to find room
  // and may run side by side. True also where the file system cannot set
  // room aside (nothing is done then) and for the other kinds; false with
  // *error when the room is not there (a full disk, a quota) or the
  // system refuses otherwise.
  bool Reserve(uint64_t size, IoError* error);
  // Writes data[0, n) at `offset` of a replaced file, all of it or fail;
  // any number of threads may call it at once for ranges that do not
  // overlap (also with Write, whose range is the one after the last
  // Write's). A piece whose address, offset and length are multiples of
  // kOutputAlignment goes past the page cache (as the file system allows:
  // where it refuses, that piece and every later one go through it);
  // other pieces go through the cache and start on their way to the disk
  // as they are written, without waiting for them. Fails with EINTR once a
  // stop signal has arrived.
  bool WriteAt(uint64_t offset, const void* data, size_t n, IoError* error);
  // Completes the output: a replaced file is forced to disk, renamed over
  // its target and the folder synced; a device is flushed where it can be.
  // False with *error (the temporary file is then removed).
  bool Finish(IoError* error);
  // Drops an unfinished output: removes the temporary file; nothing for
  // the other kinds.
  void Discard();

  Kind kind() const { return kind_; }
  // The file that is written: the resolved target, or "-".
  const std::string& target() const { return target_; }
  // The temporary file while a kReplaced output is open; else empty.
  const std::string& temporaryPath() const { return temporary_; }

 private:
  // Closes directFd_: from now on every piece goes through the page cache.
  void CloseDirect();

  int fd_ = -1;
  // A replaced file opened a second time, past the page cache; -1 where
  // the file system cannot.
  int directFd_ = -1;
  // Aligned pieces go through directFd_: false once it refused a write.
  std::atomic<bool> direct_{false};
  Kind kind_ = Kind::kStandardOutput;
  std::string target_;
  std::string temporary_;
  int cleanupSlot_ = -1;
  uint64_t written_ = 0;  // bytes written by Write so far
};

// True when standard output is a terminal.
bool StdoutIsTerminal();

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_OUTPUT_FILE_H_
