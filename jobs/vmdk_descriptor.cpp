/*
 * Turns descriptor text into a disk type, a parent flag and a list of extents. ParseVmdkDescriptor
 * cuts the text at its first NUL and walks it line by line: a line that starts with an access word
 * goes to ParseExtentLine, another with an equals sign is read as a key and value, and the rest
 * are skipped. One unreadable extent line fails the whole parse. LooksLikeVmdkDescriptor tests
 * only the leading bytes, and the parser does not call it.
 */
#include "jobs/vmdk_descriptor.h"

#include <cstring>

namespace grainmere_host {
namespace {

constexpr const char* kDescriptorStart = "# Disk DescriptorFile";

std::string Trim(const std::string& text) {
  // Stripping \r as well lets lines that end in CRLF parse like those that end in LF.
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string Unquote(const std::string& value) {
  // The size test keeps a lone quote as it is; it would be both front and back, and size() - 2
  // would wrap.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

// A decimal number of at most 19 digits, so that it fits 63 bits.
bool ParseCount(const std::string& text, uint64_t* value) {
  // Nineteen digits stay below 2^64, so stoull cannot throw for range, and the digit test refuses
  // the signs and blanks that stoull would accept.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoull(text);
  return true;
}

// ACCESS SECTORS TYPE ["FILE" [OFFSET]]; false when it is not one.
bool ParseExtentLine(const std::string& line, DescriptorExtent* extent) {
  size_t at = 0;
  // Takes the next run of non-blanks and moves `at` past it; at the end of the line it returns an
  // empty string.
  auto word = [&]() {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    return line.substr(start, at - start);
  };
  word();  // the access, RW, RDONLY or NOACCESS
  if (!ParseCount(word(), &extent->sectors)) return false;
  extent->type = word();
  if (extent->type.empty()) return false;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at == line.size()) return true;  // ZERO extents name no file
  // The name is read up to the closing quote and not with word(), since it may contain spaces.
  if (line[at] != '"') return false;
  size_t close = line.find('"', at + 1);
  if (close == std::string::npos) return false;
  extent->fileName = line.substr(at + 1, close - at - 1);
  at = close + 1;
  std::string offset = word();
  // With no offset on the line, offsetSectors keeps its default of 0.
  if (!offset.empty() && !ParseCount(offset, &extent->offsetSectors)) return false;
  return Trim(line.substr(at)).empty();
}

bool IsAccessWord(const std::string& line) {
  for (const char* access : {"RW ", "RDONLY ", "NOACCESS "}) {
    if (line.compare(0, std::strlen(access), access) == 0) return true;
  }
  return false;
}

}  // namespace

bool LooksLikeVmdkDescriptor(const uint8_t* bytes, size_t n) {
  size_t length = std::strlen(kDescriptorStart);
  return n >= length && std::memcmp(bytes, kDescriptorStart, length) == 0;
}

bool ParseVmdkDescriptor(const char* text, size_t n, VmdkDescriptor* descriptor,
                         std::string* why) {
  *descriptor = VmdkDescriptor();
  // The file is padded after its text, with NULs or spaces.
  std::string whole(text, strnlen(text, n));
  size_t lineNumber = 0;
  size_t start = 0;
  while (start < whole.size()) {
    size_t end = whole.find('\n', start);
    if (end == std::string::npos) end = whole.size();
    std::string line = Trim(whole.substr(start, end - start));
    // For a last line without a newline this steps past size(), which ends the loop.
    start = end + 1;
    // Counted before blank and comment lines are skipped, so that the number in a message matches
    // the file.
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    if (IsAccessWord(line)) {
      DescriptorExtent extent;
      if (!ParseExtentLine(line, &extent)) {
        *why = "its extent line " + std::to_string(lineNumber) + " cannot be read";
        return false;
      }
      descriptor->extents.push_back(extent);
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = Trim(line.substr(0, equals));
    std::string value = Unquote(Trim(line.substr(equals + 1)));
    if (key == "createType") descriptor->createType = value;
    if (key == "parentCID") descriptor->hasParent = value != "ffffffff";
  }
  if (descriptor->createType.empty()) {
    *why = "its descriptor names no createType";
    return false;
  }
  if (descriptor->extents.empty()) {
    *why = "its descriptor names no extent";
    return false;
  }
  return true;
}

}  // namespace grainmere_host
