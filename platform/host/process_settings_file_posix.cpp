#include "platform/host/process_settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace grainmere_host {

namespace {

// The descriptor that names the settings file, -1 before the first call.
// Not close-on-exec: a child started later that inherits the variable
// naming it also inherits the file under the same number, instead of
// reading whatever that number holds in the child.
int settingsDescriptor = -1;

IoError Failure(const char* what) {
  IoError error;
  error.number = errno;
  error.text = std::string(what) + ": " + ErrorNumberText(errno);
  return error;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether `path` opens as the regular file that `fd` holds, the way the
// module opens it.
bool OpensAs(const std::string& path, int fd) {
  const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (opened < 0) return false;
  struct stat byName, byDescriptor;
  const bool same = ::fstat(opened, &byName) == 0 && ::fstat(fd, &byDescriptor) == 0 &&
                    S_ISREG(byName.st_mode) && byName.st_dev == byDescriptor.st_dev &&
                    byName.st_ino == byDescriptor.st_ino;
  ::close(opened);
  if (!same) errno = ENOENT;
  return same;
}

}  // namespace

bool PublishProcessSettings(const std::string& text, std::string* path, IoError* error) {
  // A file in memory with no name in any folder: it ends with the last
  // descriptor, which is this process's (and its children's).
  const int made = ::memfd_create("grainmere-settings", 0);
  if (made < 0) {
    *error = Failure("cannot make the settings file in memory");
    return false;
  }
  if (!WriteAll(made, text)) {
    *error = Failure("cannot write the settings file in memory");
    ::close(made);
    return false;
  }
  if (settingsDescriptor < 0) {
    const std::string name = "/proc/self/fd/" + std::to_string(made);
    if (!OpensAs(name, made)) {
      *error = Failure("cannot open the settings file in memory by its name");
      ::close(made);
      return false;
    }
    settingsDescriptor = made;
    *path = name;
    return true;
  }
  // The new content takes the old one's number in one step, so that a
  // reader opening the name sees either content whole.
  if (::dup2(made, settingsDescriptor) < 0) {
    *error = Failure("cannot replace the settings file in memory");
    ::close(made);
    return false;
  }
  ::close(made);
  *path = "/proc/self/fd/" + std::to_string(settingsDescriptor);
  return true;
}

}  // namespace grainmere_host
