#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/min_segment_setting.h"

namespace grainmere {

namespace {
const char kSettingsVariable[] = "GRAINMERE_SETTINGS";
const char kDefaultSettingsPath[] = "/etc/grainmere/settings.conf";
}  // namespace

uint32_t ReadFilterMinSegmentSize() noexcept {
  const char* path = getenv(kSettingsVariable);
  if (path == nullptr || path[0] == '\0') path = kDefaultSettingsPath;
  // Only a regular file is read: O_NONBLOCK keeps a FIFO from blocking the
  // open, and a device such as /dev/zero would never end. Close-on-exec, so
  // that a process the host starts meanwhile inherits nothing.
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kDefaultMinSegmentSize;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return kDefaultMinSegmentSize;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return kDefaultMinSegmentSize;
  }
  uint32_t value = kDefaultMinSegmentSize;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // Line by line, so that the file's size does not matter; a read error
  // part way gives the default rather than a value from half a file.
  while ((length = getline(&line, &capacity, file)) >= 0) {
    size_t n = static_cast<size_t>(length);
    if (n > 0 && line[n - 1] == '\n') --n;
    ApplyMinSegmentSettingLine(line, n, &value);
  }
  if (ferror(file)) value = kDefaultMinSegmentSize;
  free(line);
  fclose(file);
  return value;
}

}  // namespace grainmere
