#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <climits>

#include "platform/utf8.h"

namespace grainmere {

bool WideToUtf8(const WideChar* text, char* out, size_t capacity) {
  int room = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  // Code page 65001, no flags, no default character; -1 takes the whole
  // text with its terminator. 0 means it did not fit or failed.
  return WideCharToMultiByte(65001, 0, text, -1, out, room, nullptr, nullptr) != 0;
}

}  // namespace grainmere
