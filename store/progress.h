// How long work reports how far it has come.
#ifndef GRAINMERE_STORE_PROGRESS_H_
#define GRAINMERE_STORE_PROGRESS_H_

#include <cstdint>
#include <functional>

namespace grainmere_host {

// Called now and then during long work with the bytes done so far and the
// total (0 when unknown). May be empty.
typedef std::function<void(uint64_t done, uint64_t total)> ProgressFn;

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_PROGRESS_H_
