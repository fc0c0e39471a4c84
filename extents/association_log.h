// Logging of the registration messages.
#ifndef GRAINMERE_EXTENTS_ASSOCIATION_LOG_H_
#define GRAINMERE_EXTENTS_ASSOCIATION_LOG_H_

#include <cstdint>
#include <initializer_list>

#include "logging/log_sink.h"
#include "logging/message_format.h"

namespace grainmere {

// Formats the wide message `format` with `args` (see FormatWideMessage) and
// hands it to log.Wide at `level`. When memory runs out while the text is
// formed, logs the narrow out-of-memory note at level 1 in its place, which
// needs no memory. Never throws.
void LogAssociationMessage(const LogSink& log, uint32_t level, const char* format,
                           std::initializer_list<MessageArg> args) noexcept;

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_ASSOCIATION_LOG_H_
