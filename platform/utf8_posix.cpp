// UTF-8 conversion into a fixed buffer, giving the bytes that the Windows
// conversion (code page 65001, no flags) gives for the same text.
#include "platform/utf8.h"

namespace grainmere {

namespace {

// Appends the UTF-8 form of cp at out[*used, capacity); false if it does
// not fit.
bool Put(uint32_t cp, char* out, size_t capacity, size_t* used) {
  unsigned char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<unsigned char>(cp), n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 3;
  } else {
    b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 4;
  }
  if (capacity - *used < n) return false;
  for (size_t i = 0; i < n; ++i) out[(*used)++] = static_cast<char>(b[i]);
  return true;
}

}  // namespace

bool WideToUtf8(const WideChar* text, char* out, size_t capacity) {
  size_t used = 0;
  for (size_t i = 0;; ++i) {
    uint32_t u = static_cast<uint16_t>(text[i]);
    uint32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      uint32_t lo = static_cast<uint16_t>(text[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (!Put(cp, out, capacity, &used)) return false;
    if (u == 0) return true;
  }
}

}  // namespace grainmere
