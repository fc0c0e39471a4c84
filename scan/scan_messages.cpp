// Formatting of the scanner's messages.
#include "scan/scan_messages.h"

#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <vector>

namespace grainmere {
namespace scan {

std::string ErrorNumberText(int number) {
  std::string text = std::strerror(number);
  // Only a lone leading capital is lowered: "No such file" becomes "no such file", while a text
  // that opens with two capitals, as an abbreviation does, stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || text[1] < 'A' || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string FormatMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy, taken before that.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  // An empty result and a negative count, vsnprintf's sign of failure, both give an empty string.
  if (needed > 0) {
    // buffer[0, needed] holds the text and its terminating zero.
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<size_t>(needed));
  }
  va_end(again);
  return text;
}

}  // namespace scan
}  // namespace grainmere
