// The process's environment variables.
#ifndef GRAINMERE_PLATFORM_HOST_ENVIRONMENT_H_
#define GRAINMERE_PLATFORM_HOST_ENVIRONMENT_H_

#include <string>

namespace grainmere_host {

// The value of environment variable `name`; empty when it is not set.
std::string EnvironmentValue(const char* name);
// Sets environment variable `name` to `value`. Not safe while another
// thread reads the environment: call it before such threads read it.
void SetEnvironmentValue(const char* name, const std::string& value);
// The folder for a process's temporary files: $TMPDIR when set, else /tmp.
std::string TemporaryFolder();
// The name of this machine as the system reports it; "unknown" when it
// cannot be had.
std::string MachineName();

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_ENVIRONMENT_H_
