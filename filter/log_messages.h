// The filter's own message texts, each in one place (levels are in
// protocol/protocol_codes.h).
#ifndef GRAINMERE_FILTER_LOG_MESSAGES_H_
#define GRAINMERE_FILTER_LOG_MESSAGES_H_

#include <cstdint>

namespace grainmere {

// Narrow: handed to Log as it is, once per filter made.
constexpr const char* kMsgFilterLoaded = "Grainmere: Filter loaded\n";

}  // namespace grainmere

#endif  // GRAINMERE_FILTER_LOG_MESSAGES_H_
