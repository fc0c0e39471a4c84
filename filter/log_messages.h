// Log levels and the filter's own message texts, each in one place.
#ifndef GRAINMERE_FILTER_LOG_MESSAGES_H_
#define GRAINMERE_FILTER_LOG_MESSAGES_H_

#include <cstdint>

namespace grainmere {

constexpr uint32_t kLogError = 1;    // failed opens, refused writes
constexpr uint32_t kLogWarning = 2;  // the grain-table warning
constexpr uint32_t kLogInfo = 6;     // everything else

// Narrow: handed to Log as it is, once per filter made.
constexpr const char* kMsgFilterLoaded = "Grainmere: Filter loaded\n";

}  // namespace grainmere

#endif  // GRAINMERE_FILTER_LOG_MESSAGES_H_
