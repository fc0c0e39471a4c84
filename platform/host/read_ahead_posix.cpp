#include "platform/host/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace grainmere_host {

bool ReadAheadFile(const std::string& path, uint64_t most) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool taken = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<uint64_t>(st.st_size) <= most &&
               ::posix_fadvise(fd, 0, st.st_size, POSIX_FADV_WILLNEED) == 0;
  // The pages read stay in the cache once the descriptor is closed.
  ::close(fd);
  return taken;
}

}  // namespace grainmere_host
