/*
 * Asks the scheduler first; sysconf answers when sched_getaffinity fails, as when the kernel's
 * mask outgrows cpu_set_t, and 1 is the last resort.
 */
#include "platform/host/cpu_count.h"

#include <sched.h>
#include <unistd.h>

namespace grainmere_host {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace grainmere_host
