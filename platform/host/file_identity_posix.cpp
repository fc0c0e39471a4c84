#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "platform/host/file_identity.h"

namespace grainmere_host {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

int64_t Nanoseconds(const struct timespec& at) {
  return static_cast<int64_t>(at.tv_sec) * kNanosecondsPerSecond + at.tv_nsec;
}

}  // namespace

bool IdentifyFile(const std::string& path, FileIdentity* identity, IoError* error) {
  *identity = FileIdentity();
  std::string canonical;
  if (!CanonicalPath(path, &canonical, error)) return false;
  struct stat facts;
  if (::stat(canonical.c_str(), &facts) != 0) {
    int number = errno;
    error->number = number;
    error->text = "cannot examine " + path + ": " + ErrorNumberText(number);
    return false;
  }
  if (!S_ISREG(facts.st_mode)) {
    error->number = 0;
    error->text = path + " is not a regular file";
    return false;
  }
  identity->path = canonical;
  identity->device = static_cast<uint64_t>(facts.st_dev);
  identity->inode = static_cast<uint64_t>(facts.st_ino);
  identity->size = static_cast<uint64_t>(facts.st_size);
  identity->mtimeNs = Nanoseconds(facts.st_mtim);
  identity->ctimeNs = Nanoseconds(facts.st_ctim);
  return true;
}

int64_t WallClockNanoseconds() {
  // The kernel stamps file times from the coarse clock, which runs up to a
  // tick behind the precise one: a write just after this reading never
  // gets an earlier time.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Nanoseconds(now);
}

}  // namespace grainmere_host
