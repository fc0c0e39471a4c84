// Logging of the registration messages.
#include "extents/association_log.h"

#include "extents/association_messages.h"
#include "filter/log_messages.h"

namespace grainmere {

void LogAssociationMessage(Grainmere* filter, uint32_t level, const char* format,
                           std::initializer_list<MessageArg> args) noexcept {
  try {
    WideString text = FormatWideMessage(format, args);
    filter->LogWide(level, text.c_str());
  } catch (...) {
    filter->Log(kLogError, kMsgMessageDropped);
  }
}

}  // namespace grainmere
