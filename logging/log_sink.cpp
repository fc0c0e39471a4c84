// Diagnostics in wide text, converted whole or not at all.
#include "logging/log_sink.h"

#include "platform/utf8.h"

namespace grainmere {

void LogSink::Narrow(uint32_t level, const char* text) const { target_->Log(level, text); }

void LogSink::Wide(uint32_t level, const WideChar* text) const {
  char utf8[1024];
  // 1,023 of the 1,024 bytes are offered to the conversion; a text that
  // needs more, with its terminator, is dropped whole.
  if (!WideToUtf8(text, utf8, sizeof(utf8) - 1)) return;
  Narrow(level, utf8);
}

}  // namespace grainmere
