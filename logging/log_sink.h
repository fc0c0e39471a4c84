// Where the module's diagnostics go.
#ifndef GRAINMERE_LOGGING_LOG_SINK_H_
#define GRAINMERE_LOGGING_LOG_SINK_H_

#include <cstdint>

#include "protocol/protocol_manager.h"

namespace grainmere {

// Hands diagnostics to the Log slot of one manager: the filter itself,
// whose Log passes them to its inner manager. `*target` must outlive the
// sink. Copyable; as thread-safe as the target's Log.
class LogSink {
 public:
  // Logs through `target`, which must not be null.
  explicit LogSink(IProtocolManager* target) : target_(target) {}

  // Hands the zero-terminated UTF-8 `text` to the target's Log at `level`,
  // unconverted and without a length limit.
  void Narrow(uint32_t level, const char* text) const;
  // Converts the zero-terminated wide `text` whole to UTF-8 in a 1,024-byte
  // stack buffer (1,023 bytes offered) and hands it on at `level`; drops it
  // without a trace when it does not fit. Allocates nothing.
  void Wide(uint32_t level, const WideChar* text) const;

 private:
  IProtocolManager* target_;
};

}  // namespace grainmere

#endif  // GRAINMERE_LOGGING_LOG_SINK_H_
