// Conversion of UTF-16 text to UTF-8.
#ifndef GRAINMERE_PLATFORM_UTF8_H_
#define GRAINMERE_PLATFORM_UTF8_H_

#include <cstddef>
#include <string>

#include "protocol/protocol_manager.h"

namespace grainmere {

// Converts the zero-terminated `text`, its terminator included, into
// out[0, capacity). Returns true when the whole text fit; false, with out's
// content unspecified, when it needs more than `capacity` bytes. An unpaired
// surrogate becomes U+FFFD (EF BF BD). Allocates nothing.
bool WideToUtf8(const WideChar* text, char* out, size_t capacity);

// The UTF-8 form of text[0, length), unpaired surrogates as U+FFFD.
std::string WideToUtf8String(const WideChar* text, size_t length);

// The UTF-16 form of the UTF-8 text[0, length); malformed bytes become
// U+FFFD. For building names in tools and tests.
WideString Utf8ToWide(const char* text, size_t length);
inline WideString Utf8ToWide(const std::string& text) { return Utf8ToWide(text.data(), text.size()); }

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_UTF8_H_
