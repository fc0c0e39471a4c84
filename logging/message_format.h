// printf-style formatting of the split-file diagnostics into strings that
// grow as needed, so that formatting never cuts a text.
#ifndef GRAINMERE_LOGGING_MESSAGE_FORMAT_H_
#define GRAINMERE_LOGGING_MESSAGE_FORMAT_H_

#include <cstdint>
#include <initializer_list>
#include <string>

#include "logging/log_sink.h"
#include "protocol/protocol_manager.h"

namespace grainmere {

// One argument of a message: a wide string (%s) or an unsigned number (%u,
// %I64u). Holds a pointer to the caller's text, valid for the call only.
class MessageArg {
 public:
  MessageArg(const WideString& text) : text_(text.c_str()), number_(0), isText_(true) {}
  MessageArg(const WideChar* text) : text_(text), number_(0), isText_(true) {}
  MessageArg(uint32_t number) : text_(nullptr), number_(number), isText_(false) {}
  MessageArg(uint64_t number) : text_(nullptr), number_(number), isText_(false) {}

  bool IsText() const { return isText_; }
  const WideChar* Text() const { return text_; }
  uint64_t Number() const { return number_; }

 private:
  const WideChar* text_;  // zero-terminated; null formats as nothing
  uint64_t number_;
  bool isText_;
};

// Formats the ASCII `format`: %s takes the next argument's text, %u the low
// 32 bits of its number, %I64u all 64 bits, both in decimal; %% gives %.
// An argument of the wrong kind, or a missing one, formats as nothing; any
// other % sequence is copied as it stands. Throws std::bad_alloc.
WideString FormatWideMessage(const char* format, std::initializer_list<MessageArg> args);

// The same, as 8-bit text with every wide string converted to UTF-8.
// Throws std::bad_alloc.
std::string FormatNarrowMessage(const char* format, std::initializer_list<MessageArg> args);

// Formats wide and hands the text to log.Wide at `level`. A message that
// cannot be formatted for lack of memory is dropped; never throws.
void LogWideMessage(const LogSink& log, uint32_t level, const char* format,
                    std::initializer_list<MessageArg> args) noexcept;

// Formats narrow and hands the text to log.Narrow at `level`, without
// conversion or length limit. Dropped for lack of memory; never throws.
void LogNarrowMessage(const LogSink& log, uint32_t level, const char* format,
                      std::initializer_list<MessageArg> args) noexcept;

}  // namespace grainmere

#endif  // GRAINMERE_LOGGING_MESSAGE_FORMAT_H_
