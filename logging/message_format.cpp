// Formatting of diagnostics; the texts themselves live beside their users.
#include "logging/message_format.h"

#include <cstring>
#include <new>

#include "platform/utf8.h"

namespace grainmere {

namespace {

// Appends to a wide or a narrow string; the one place where the two
// formatters differ is how a wide argument is appended.
void AppendAscii(WideString* out, const char* text, size_t length) {
  // The cast keeps a byte of 0x80 or more from being sign-extended into a different wide character
  // where char is signed.
  for (size_t i = 0; i < length; ++i) out->push_back(static_cast<unsigned char>(text[i]));
}
void AppendAscii(std::string* out, const char* text, size_t length) { out->append(text, length); }
void AppendText(WideString* out, const WideChar* text) { out->append(text); }
void AppendText(std::string* out, const WideChar* text) {
  out->append(WideToUtf8String(text, std::char_traits<WideChar>::length(text)));
}

template <typename String>
void AppendDecimal(String* out, uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  size_t n = 0;
  // Digits come out lowest first and are appended in reverse: 407 is stored as 7, 0, 4. Testing at
  // the end lets zero still give one digit.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out->push_back(static_cast<unsigned char>(digits[--n]));
}

template <typename String>
String Format(const char* format, std::initializer_list<MessageArg> args) {
  String out;
  const MessageArg* next = args.begin();
  const char* p = format;
  while (*p != '\0') {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      AppendAscii(&out, p, std::strlen(p));
      break;
    }
    AppendAscii(&out, p, static_cast<size_t>(percent - p));
    p = percent;
    // Only looks at the next argument; the branches that use one advance past it, so %% and
    // unknown sequences leave it for the next placeholder.
    const MessageArg* arg = next != args.end() ? next : nullptr;
    if (std::strncmp(p, "%%", 2) == 0) {
      out.push_back('%');
      p += 2;
    } else if (std::strncmp(p, "%s", 2) == 0) {
      if (arg != nullptr && arg->IsText() && arg->Text() != nullptr) AppendText(&out, arg->Text());
      // An argument of the wrong kind is still used up, which keeps later ones in step: "%s %u"
      // with the numbers 5 and 7 gives " 7".
      if (arg != nullptr) ++next;
      p += 2;
    } else if (std::strncmp(p, "%u", 2) == 0) {
      if (arg != nullptr && !arg->IsText())
        AppendDecimal(&out, static_cast<uint32_t>(arg->Number()));  // %u is 32 bits wide
      if (arg != nullptr) ++next;
      p += 2;
    } else if (std::strncmp(p, "%I64u", 5) == 0) {
      if (arg != nullptr && !arg->IsText()) AppendDecimal(&out, arg->Number());
      if (arg != nullptr) ++next;
      p += 5;
    } else {
      // Copies just the percent sign and goes on behind it, so "%d" comes out whole, its d as
      // ordinary text. A lone % at the end of the format lands here too.
      out.push_back('%');
      p += 1;
    }
  }
  return out;
}

}  // namespace

WideString FormatWideMessage(const char* format, std::initializer_list<MessageArg> args) {
  return Format<WideString>(format, args);
}

std::string FormatNarrowMessage(const char* format, std::initializer_list<MessageArg> args) {
  return Format<std::string>(format, args);
}

void LogWideMessage(const LogSink& log, uint32_t level, const char* format,
                    std::initializer_list<MessageArg> args) noexcept {
  // Only std::bad_alloc is caught; since the function is noexcept, any other exception would end
  // the program.
  try {
    WideString text = FormatWideMessage(format, args);
    log.Wide(level, text.c_str());
  } catch (const std::bad_alloc&) {
    // The message is lost; the operation that logs goes on.
  }
}

void LogNarrowMessage(const LogSink& log, uint32_t level, const char* format,
                      std::initializer_list<MessageArg> args) noexcept {
  try {
    std::string text = FormatNarrowMessage(format, args);
    // The named string keeps the characters alive until the target's Log returns.
    log.Narrow(level, text.c_str());
  } catch (const std::bad_alloc&) {
    // As above.
  }
}

}  // namespace grainmere
