#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include "platform/min_segment_setting.h"

namespace grainmere {

namespace {
const char kSettingsVariable[] = "GRAINMERE_SETTINGS";
const char kDefaultSettingsPath[] = "/etc/grainmere/settings.conf";
}  // namespace

uint32_t ReadFilterMinSegmentSize() noexcept {
  const char* path = getenv(kSettingsVariable);
  if (path == nullptr || path[0] == '\0') path = kDefaultSettingsPath;
  FILE* file = fopen(path, "r");
  if (file == nullptr) return kDefaultMinSegmentSize;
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
