// Wide message formatting.
#include "extents/wide_format.h"

#include <string>

namespace grainmere {

// Scans the format once, left to right, and uses up an argument only when a conversion matches its
// kind.
WideString FormatWide(const char* format, std::initializer_list<MessageArg> args) {
  WideString out;
  const MessageArg* next = args.begin();
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p == '%' && p[1] == '%') {
      out.push_back(static_cast<WideChar>('%'));
      ++p;
      continue;
    }
    bool wantsText = *p == '%' && p[1] == 's';
    bool wantsNumber = *p == '%' && p[1] == 'u';
    // After a mismatch the argument stays next: "%u %s" with a single string keeps %u as text,
    // then fills %s.
    if ((wantsText || wantsNumber) && next != args.end() && next->isText() == wantsText) {
      if (wantsText) {
        out.append(next->text(), next->length());
      } else {
        for (char c : std::to_string(next->number())) out.push_back(static_cast<WideChar>(c));
      }
      ++next;
      ++p;
      continue;
    }
    // Without the unsigned step, byte 0xE9 would widen to 0xFFE9 where char is signed.
    out.push_back(static_cast<WideChar>(static_cast<unsigned char>(*p)));
  }
  return out;
}

}  // namespace grainmere
