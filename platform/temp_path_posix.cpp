/*
 * Builds names from the process id, which separates running processes, and an atomic counter,
 * which separates calls and threads within one.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/temp_path.h"
#include "platform/utf8.h"

namespace grainmere {

namespace {
std::atomic<unsigned long> callNumber{0};
}  // namespace

WideString UniqueTempFilePath(const std::string& label) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  // back() needs a non-empty string, which the /tmp fallback for an empty TMPDIR ensures.
  if (path.back() != '/') path.push_back('/');
  path += "grainmere-" + std::to_string(::getpid()) + "-" + std::to_string(++callNumber) + "-" +
          label;
  return Utf8ToWide(path);
}

}  // namespace grainmere
