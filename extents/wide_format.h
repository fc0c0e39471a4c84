// printf-style formatting of wide message texts whose format is a narrow
// literal and whose arguments are wide strings and unsigned numbers.
#ifndef GRAINMERE_EXTENTS_WIDE_FORMAT_H_
#define GRAINMERE_EXTENTS_WIDE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "protocol/protocol_manager.h"

namespace grainmere {

// One argument of a wide message: a wide string for %s or an unsigned
// 32-bit number for %u. Refers to the caller's string, which must outlive
// the formatting call.
class MessageArg {
 public:
  // A wide string argument: the whole of `text`.
  MessageArg(const WideString& text) : text_(text.data()), length_(text.size()) {}  // NOLINT
  // An unsigned 32-bit number argument.
  MessageArg(uint32_t number) : number_(number) {}  // NOLINT

  bool isText() const { return text_ != nullptr; }
  const WideChar* text() const { return text_; }
  size_t length() const { return length_; }
  uint32_t number() const { return number_; }

 private:
  const WideChar* text_ = nullptr;  // text_[0, length_) for a string, else null
  size_t length_ = 0;
  uint32_t number_ = 0;
};

// The wide text of `format` (ASCII) with each %s and %u replaced by the
// next argument, in order, and %% by %. The arguments are copied as they
// are and never read as a format. A conversion without an argument of its
// kind, or any other conversion, is kept as it stands in the format. The
// result grows as needed; throws std::bad_alloc when memory runs out.
WideString FormatWide(const char* format, std::initializer_list<MessageArg> args);

}  // namespace grainmere

#endif  // GRAINMERE_EXTENTS_WIDE_FORMAT_H_
