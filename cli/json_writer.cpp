/*
 * Builds JSON by appending to one string while a stack of frames tracks what may come next. A
 * value first goes through BeforeValue, which checks its place and writes any separator; Key does
 * so for member names and makes the object expect a value. Open pushes a frame and Close pops it,
 * and the document is done when the stack is empty again. A misplaced call clears ok_ for good;
 * text may still be appended after it, but Text then returns nothing.
 */
#include "cli/json_writer.h"

#include <cmath>
#include <cstdio>

namespace grainmere_host {
namespace {

// The length of the UTF-8 sequence at text[i], or 0 when it is not a valid
// one (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8Length(const std::string& text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char first = byte(i);
  size_t n;
  uint32_t code;
  if (first < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, and F5 and up would pass U+10FFFF, so
  // neither range is accepted.
  if (first >= 0xC2 && first <= 0xDF) {
    n = 2;
    code = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    n = 3;
    code = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    n = 4;
    code = first & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // E2 82 AC builds 0x2, 0x82, then 0x20AC and passes; E0 80 80 builds 0, below 0x800, and is
  // refused as overlong.
  if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      const char* named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
      if (named != nullptr) {
        out += named;
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      }
      ++i;
    } else {
      size_t n = Utf8Length(text, i);
      if (n == 0) {
        // Only one byte is skipped, so the next is judged afresh: the surrogate ED A0 80 becomes
        // three replacement characters, while in C3 41 the letter A survives.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
    }
  }
  out += '"';
  return out;
}

JsonWriter::JsonWriter(int indent) : indent_(indent < 0 ? 0 : indent) {}

void JsonWriter::NewLine() {
  if (indent_ == 0) return;
  text_ += '\n';
  text_.append(frames_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  if (done_) {
    ok_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame == Frame::kObjectExpectKey) {
    ok_ = false;
    return;
  }
  // Key already wrote the comma and line break. Switching back now, before the value is written,
  // means a nested object or array closes into a parent ready for its next key.
  if (frame == Frame::kObjectExpectValue) {
    frame = Frame::kObjectExpectKey;
    return;
  }
  if (!empty_.back()) text_ += ',';
  empty_.back() = false;
  NewLine();
}

void JsonWriter::Key(const std::string& name) {
  if (frames_.empty() || frames_.back() != Frame::kObjectExpectKey) {
    ok_ = false;
    return;
  }
  if (!empty_.back()) text_ += ',';
  empty_.back() = false;
  NewLine();
  text_ += JsonQuote(name);
  text_ += indent_ == 0 ? ":" : ": ";
  frames_.back() = Frame::kObjectExpectValue;
}

void JsonWriter::Open(char bracket, Frame frame) {
  BeforeValue();
  text_ += bracket;
  frames_.push_back(frame);
  empty_.push_back(true);
}

void JsonWriter::Close(char bracket, bool object) {
  if (frames_.empty() || (object ? frames_.back() != Frame::kObjectExpectKey
                                 : frames_.back() != Frame::kArray)) {
    ok_ = false;
    return;
  }
  bool wasEmpty = empty_.back();
  // Popped before NewLine so that the bracket is indented like the line that opened it; an empty
  // container stays {} or [] on one line.
  frames_.pop_back();
  empty_.pop_back();
  if (!wasEmpty) NewLine();
  text_ += bracket;
  if (frames_.empty()) done_ = true;
}

void JsonWriter::BeginObject() { Open('{', Frame::kObjectExpectKey); }
void JsonWriter::EndObject() { Close('}', true); }
void JsonWriter::BeginArray() { Open('[', Frame::kArray); }
void JsonWriter::EndArray() { Close(']', false); }

void JsonWriter::String(const std::string& text) {
  BeforeValue();
  text_ += JsonQuote(text);
  if (frames_.empty()) done_ = true;
}

void JsonWriter::Number(uint64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  if (frames_.empty()) done_ = true;
}

void JsonWriter::Number(int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  if (frames_.empty()) done_ = true;
}

void JsonWriter::Number(double value, int decimals) {
  // JSON has no form for these. Null calls BeforeValue itself, so calling it here as well would
  // count as two values.
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  BeforeValue();
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals < 0 ? 0 : decimals > 17 ? 17 : decimals,
                value);
  text_ += text;
  if (frames_.empty()) done_ = true;
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  if (frames_.empty()) done_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  if (frames_.empty()) done_ = true;
}

std::string JsonWriter::Text() const {
  if (!ok_ || !done_) return std::string();
  return text_ + "\n";
}

}  // namespace grainmere_host
