// Reading a small object whole, for records, checkpoints and the store's
// identity.
#ifndef GRAINMERE_LEDGER_WHOLE_OBJECT_H_
#define GRAINMERE_LEDGER_WHOLE_OBJECT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "backends/backend.h"

namespace grainmere_ledger {

// Every byte of `key` into *bytes (replaced; cleared on failure). True on
// success; false with *error (kNotFound when there is no such object)
// otherwise.
bool ReadWholeObject(grainmere_backends::Backend* backend, const std::string& key,
                     std::vector<uint8_t>* bytes, grainmere_backends::BackendError* error);

}  // namespace grainmere_ledger

#endif  // GRAINMERE_LEDGER_WHOLE_OBJECT_H_
