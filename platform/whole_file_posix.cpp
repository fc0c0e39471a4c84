/*
 * Converts the path, opens the file under a scoped descriptor and loops over write or read until
 * the work is done. Once open, the descriptor is closed by the destructor on each way out. Both
 * loops repeat a call that a signal interrupted and carry on after a short transfer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errno_mapping.h"
#include "platform/posix_path.h"
#include "platform/whole_file.h"

namespace grainmere {

namespace {
// Closes a descriptor at the end of a scope.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd) : fd_(fd) {}
  ~ScopedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

bool WriteWholeFile(const WideString& path, const std::vector<uint8_t>& bytes) {
  std::string utf8;
  if (!PosixPathFromWide(path, &utf8)) return false;
  ScopedDescriptor fd(::open(utf8.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    SetLastErrorFromPathErrno(errno, utf8);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it, and giving up here keeps
      // the loop from spinning.
      SetLastErrorFromErrno(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadWholeFile(const WideString& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  std::string utf8;
  if (!PosixPathFromWide(path, &utf8)) return false;
  ScopedDescriptor fd(::open(utf8.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    SetLastErrorFromPathErrno(errno, utf8);
    return false;
  }
  unsigned char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      // Bytes read before the failure stay in *bytes.
      return false;
    }
    // Zero means end of file; a short read just goes round again.
    if (n == 0) return true;
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
}

}  // namespace grainmere
