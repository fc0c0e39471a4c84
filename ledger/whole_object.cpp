#include "ledger/whole_object.h"

namespace grainmere_ledger {

bool ReadWholeObject(grainmere_backends::Backend* backend, const std::string& key,
                     std::vector<uint8_t>* bytes, grainmere_backends::BackendError* error) {
  bytes->clear();
  // Read until a short read rather than trusting a Stat taken before: the
  // object cannot change (every object here is written once), but reading
  // to the end needs one call fewer on the small objects this is for.
  constexpr size_t kStep = 64 * 1024;
  for (;;) {
    const size_t at = bytes->size();
    bytes->resize(at + kStep);
    size_t got = 0;
    if (!backend->Get(key, at, bytes->data() + at, kStep, &got, error)) {
      bytes->clear();
      return false;
    }
    bytes->resize(at + got);
    if (got < kStep) return true;
  }
}

}  // namespace grainmere_ledger
