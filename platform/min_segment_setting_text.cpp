// The settings-file rules for FilterMinSegmentSize; no platform calls.
#include <cstring>

#include "platform/min_segment_setting.h"

namespace grainmere {

namespace {

const char kSettingName[] = "FilterMinSegmentSize";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of one hexadecimal digit in either case, or -1 for any other character: 'b' gives 1 +
// 10 = 11.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses text[0, length) whole as an unsigned 32-bit number, decimal or
// 0x-hexadecimal. False for an empty text, any other character, or a value
// above 0xFFFFFFFF.
bool ParseUint32(const char* text, size_t length, uint32_t* value) {
  uint32_t base = 10;
  // At least one character must follow the prefix, so a bare "0x" stays decimal and fails at its
  // 'x'. "0x4000" leaves "4000" in base 16, which is 16384.
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
    length -= 2;
  }
  if (length == 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    int digit = base == 16 ? HexDigitValue(text[i])
                           : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) return false;
    v = v * base + static_cast<uint64_t>(digit);
    // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and v * 16 + 15
    // cannot overflow 64 bits. 4294967296 is refused at its last digit.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

void ApplyMinSegmentSettingLine(const char* line, size_t length, uint32_t* current) noexcept {
  if (length > 0 && line[length - 1] == '\r') --length;
  size_t begin = 0;
  while (begin < length && IsBlank(line[begin])) ++begin;
  if (begin == length || line[begin] == '#') return;
  // The first '=' splits the line; a second one falls into the value, which then does not parse
  // and gives the default.
  const void* found = std::memchr(line + begin, '=', length - begin);
  if (found == nullptr) return;
  size_t equals = static_cast<size_t>(static_cast<const char*>(found) - line);
  size_t nameEnd = equals;
  while (nameEnd > begin && IsBlank(line[nameEnd - 1])) --nameEnd;
  // The - 1 drops the terminating null, leaving 20 characters. Comparing lengths first keeps
  // memcmp inside both texts and refuses longer names with the same start. Case matters.
  if (nameEnd - begin != sizeof(kSettingName) - 1 ||
      std::memcmp(line + begin, kSettingName, nameEnd - begin) != 0)
    return;
  size_t valueBegin = equals + 1;
  size_t valueEnd = length;
  while (valueBegin < valueEnd && IsBlank(line[valueBegin])) ++valueBegin;
  while (valueEnd > valueBegin && IsBlank(line[valueEnd - 1])) --valueEnd;
  uint32_t value = 0;
  *current = ParseUint32(line + valueBegin, valueEnd - valueBegin, &value) ? value
                                                                           : kDefaultMinSegmentSize;
}

uint32_t MinSegmentSizeFromSettingsText(const char* text, size_t length) noexcept {
  uint32_t result = kDefaultMinSegmentSize;
  size_t start = 0;
  while (start < length) {
    const void* newline = std::memchr(text + start, '\n', length - start);
    // A last line without '\n' runs to the end of the text: "a\nb" gives the lines [0, 1) and [2,
    // 3), then start is 4 and the loop ends.
    size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - text) : length;
    ApplyMinSegmentSettingLine(text + start, end - start, &result);
    start = end + 1;
  }
  return result;
}

}  // namespace grainmere
