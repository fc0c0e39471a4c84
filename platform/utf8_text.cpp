// UTF-16 <-> UTF-8 text helpers shared by both builds; no platform calls.
#include <string>

#include "platform/utf8.h"

namespace grainmere {

namespace {

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Appends cp as one to four bytes. Callers pass no surrogates and nothing above 0x10FFFF. For
// example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendCodePoint(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string WideToUtf8String(const WideChar* text, size_t length) {
  std::string out;
  // Enough for ASCII text; other text makes the string grow.
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t u = static_cast<uint16_t>(text[i]);
    // The length test comes before the read of the next unit, so a high surrogate in the last
    // place counts as unpaired.
    if (IsHighSurrogate(u) && i + 1 < length && IsLowSurrogate(static_cast<uint16_t>(text[i + 1]))) {
      uint32_t lo = static_cast<uint16_t>(text[++i]);
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      AppendCodePoint(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), &out);
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendCodePoint(0xFFFD, &out);
    } else {
      AppendCodePoint(u, &out);
    }
  }
  return out;
}

WideString Utf8ToWide(const char* text, size_t length) {
  WideString out;
  // No reallocation follows: a sequence never yields more units than it has bytes, four bytes
  // giving two units and a malformed byte one.
  out.reserve(length);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    uint32_t c = s[i];
    size_t extra = 0;
    uint32_t cp = 0;
    // The smallest value that needs this many bytes. A lower result is an overlong form and is
    // refused, as with C0 80, which decodes to 0.
    uint32_t minimum = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, minimum = 0x10000;
    } else {
      out.push_back(static_cast<WideChar>(0xFFFD));
      ++i;
      continue;
    }
    // The last byte wanted is at i + extra, so a sequence cut off by the end of the text is
    // malformed.
    bool ok = i + extra < length;
    for (size_t k = 1; ok && k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false; else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!ok || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(static_cast<WideChar>(0xFFFD));
      // Only the lead byte is skipped, so decoding resumes at the very next byte: E2 41 gives
      // U+FFFD and then A.
      ++i;
      continue;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // 0x1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
      out.push_back(static_cast<WideChar>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<WideChar>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<WideChar>(cp));
    }
  }
  return out;
}

}  // namespace grainmere
