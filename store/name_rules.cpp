/*
 * Decides whether a name can be stored, and says why when it cannot. CheckStoreName is the rule
 * itself, turning UTF-16 into UTF-8 by hand as it checks each unit. NameRefusal starts from UTF-8,
 * tests the likely causes one by one, and ends by asking CheckStoreName, so the two cannot
 * disagree on what is accepted.
 */
#include "store/name_rules.h"

#include "platform/utf8.h"

namespace grainmere_host {

bool CheckStoreName(const WideChar* name, std::string* utf8) {
  utf8->clear();
  if (name == nullptr) return false;
  size_t length = 0;
  while (name[length] != 0) {
    // Counting stops one unit past the limit, so an overlong name is not scanned to its end.
    if (++length > kMaxNameUnits) return false;
  }
  if (length == 0) return false;
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t unit = static_cast<uint16_t>(name[i]);
    if (unit == '/' || unit == '\\') return false;
    uint32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate in last place gets 0 as its partner, which the range test refuses.
      uint32_t low = i + 1 < length ? static_cast<uint16_t>(name[i + 1]) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++i then skips the low
      // half.
      code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  if (out == "." || out == "..") return false;
  *utf8 = std::move(out);
  return true;
}

std::string NameRefusal(const std::string& name) {
  if (name.empty()) return "it is empty";
  // A byte search is enough: every byte of a multi-byte UTF-8 character is 0x80 or above, so none
  // looks like a separator.
  for (char c : name)
    if (c == '/' || c == '\\') return std::string("it holds a folder separator (") + c + ")";
  if (name == "." || name == "..") return "it names a folder";
  WideString wide = grainmere::Utf8ToWide(name);
  std::string back;
  // A name that does not come back as it went is not valid UTF-8 (or
  // holds a NUL, which ends a name).
  if (grainmere::WideToUtf8String(wide.data(), wide.size()) != name ||
      name.find('\0') != std::string::npos)
    return "it is not valid UTF-8";
  if (wide.size() > kMaxNameUnits)
    return "it is " + std::to_string(wide.size()) + " UTF-16 units long, at most " +
           std::to_string(kMaxNameUnits);
  return CheckStoreName(wide.c_str(), &back) ? std::string() : "the store refuses it";
}

}  // namespace grainmere_host
