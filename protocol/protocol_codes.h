// The numbers that the interface's calls carry besides results: open modes,
// log levels and control codes, each in one place.
#ifndef GRAINMERE_PROTOCOL_PROTOCOL_CODES_H_
#define GRAINMERE_PROTOCOL_PROTOCOL_CODES_H_

#include <cstdint>

// Open parameter 5 of Create: the open mode.
constexpr uint32_t kOpenModeRead = 1;   // open an existing file for reading
constexpr uint32_t kOpenModeWrite = 2;  // open or create a file for writing

// Levels of Log.
constexpr uint32_t kLogError = 1;    // failed opens, refused writes
constexpr uint32_t kLogWarning = 2;  // data stored that may not deduplicate well
constexpr uint32_t kLogInfo = 6;     // everything else

// Control codes (Control, slot 21).
constexpr uint32_t kControlEndSegment = 15;  // end the file's current dedup segment

#endif  // GRAINMERE_PROTOCOL_PROTOCOL_CODES_H_
