// How many processors this process may run on.
#ifndef GRAINMERE_PLATFORM_HOST_CPU_COUNT_H_
#define GRAINMERE_PLATFORM_HOST_CPU_COUNT_H_

namespace grainmere_host {

// The processors the process's affinity allows (a `taskset -c 0` run gets
// 1); the online processors when the affinity cannot be read; never 0.
// Thread-safe.
unsigned UsableCores();

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_CPU_COUNT_H_
