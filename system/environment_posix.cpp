/*
 * Reads and sets the process environment through the C library, giving an unset variable as an
 * empty string, and picks the temporary folder: TMPDIR, else /tmp.
 */
#include "system/environment.h"

#include <stdlib.h>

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
  return folder.empty() ? "/tmp" : folder;
}

}  // namespace grainmere_host
