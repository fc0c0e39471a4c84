// Logging of the registration messages.
#include "extents/association_log.h"

#include "extents/association_messages.h"

namespace grainmere {

// Formatting and logging share one try block, because an exception leaving this noexcept function
// would end the process; the fallback is a fixed text.
void LogAssociationMessage(const LogSink& log, uint32_t level, const char* format,
                           std::initializer_list<MessageArg> args) noexcept {
  try {
    WideString text = FormatWideMessage(format, args);
    log.Wide(level, text.c_str());
  } catch (...) {
    log.Narrow(kLogError, kMsgMessageDropped);
  }
}

}  // namespace grainmere
