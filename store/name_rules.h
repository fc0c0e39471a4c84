// Which names a store accepts. A store has one flat folder of files: a
// name is one component, so it can never reach outside the store.
#ifndef GRAINMERE_STORE_NAME_RULES_H_
#define GRAINMERE_STORE_NAME_RULES_H_

#include <string>

#include "protocol/protocol_manager.h"

namespace grainmere_host {

// The most UTF-16 units a name may have: what a FileInfoRecord holds.
constexpr size_t kMaxNameUnits = FileInfoRecord::kNameUnits - 1;
// The most UTF-16 units of a VMDK's name when the filter keeps it as the
// side files "<name>.hdr" and "<name>.img", which must fit kMaxNameUnits.
constexpr size_t kMaxSideFileBaseUnits = kMaxNameUnits - 4;

// Checks the zero-terminated `name` and gives its UTF-8 form in *utf8.
// Refused (false): a null or empty name; one longer than kMaxNameUnits
// units; one holding '/' or '\' (which also covers absolute names and
// every path with components); "." and ".."; one with an unpaired
// surrogate (not valid UTF-16). A NUL unit ends the name, so none can lie
// inside it.
bool CheckStoreName(const WideChar* name, std::string* utf8);

// Why the UTF-8 `name` cannot be a name in the store, in words for a
// person ("it holds a folder separator (/)", "it is not valid UTF-8", "it
// is 300 UTF-16 units long, at most 260"); empty when CheckStoreName
// takes it.
std::string NameRefusal(const std::string& name);

}  // namespace grainmere_host

#endif  // GRAINMERE_STORE_NAME_RULES_H_
