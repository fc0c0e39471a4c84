/*
 * Wraps the C library's environment and host name calls, turning null or failed results into plain
 * strings.
 */
#include "platform/host/environment.h"

#include <stdlib.h>
#include <unistd.h>

namespace grainmere_host {

std::string EnvironmentValue(const char* name) {
  const char* value = ::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void SetEnvironmentValue(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

std::string TemporaryFolder() {
  std::string folder = EnvironmentValue("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  return folder.empty() ? "/tmp" : folder;
}

std::string MachineName() {
  // Zero-filled with its last byte withheld from gethostname, so it stays terminated.
  char name[256] = {};
  // A name that fills the buffer may lack its terminator.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "unknown";
  return name;
}

}  // namespace grainmere_host
