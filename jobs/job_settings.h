// The process-wide settings of every job: how much of the log goes to
// standard error, and which filter module is loaded when none is named.
#ifndef GRAINMERE_JOBS_JOB_SETTINGS_H_
#define GRAINMERE_JOBS_JOB_SETTINGS_H_

#include <cstdint>
#include <string>

namespace grainmere_host {

// Messages that the store and the filter log at levels 1..level also go to
// standard error during later jobs (always to the store's log file); 0 at
// the start (none), 1 for errors, 2 with warnings, 6 for everything.
// Thread-safe.
void SetJobLogLevel(uint32_t level);

// The path of the filter module used when none is given: libgrainmere.so
// next to the running executable, else in its parent folder (the build
// tree's layout), else in lib/grainmere/ beside that folder (the
// installed layout, PREFIX/bin and PREFIX/lib/grainmere), else the path
// the build produced it at.
std::string DefaultModulePath();

}  // namespace grainmere_host

#endif  // GRAINMERE_JOBS_JOB_SETTINGS_H_
