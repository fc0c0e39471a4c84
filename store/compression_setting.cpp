/*
 * Turns a compression setting into its text and back, so that a level in range survives the round
 * trip. Level 0 is written as "none" and has no "zstd:" form.
 */
#include "store/compression_setting.h"

namespace grainmere_host {
namespace {

constexpr const char kZstdPrefix[] = "zstd:";
constexpr const char kNoCompression[] = "none";

}  // namespace

std::string CompressionName(const Compression& compression) {
  if (compression.zstdLevel == 0) return kNoCompression;
  return kZstdPrefix + std::to_string(compression.zstdLevel);
}

bool ParseCompression(const std::string& text, Compression* compression, std::string* error) {
  if (text == kNoCompression) {
    compression->zstdLevel = 0;
    return true;
  }
  const std::string prefix = kZstdPrefix;
  // Text without the prefix leaves no digits and so ends at the same error as a bad level.
  std::string digits =
      text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : std::string();
  // At most two digits: no level has more, and longer text cannot overflow.
  if (!digits.empty() && digits.size() <= 2 &&
      digits.find_first_not_of("0123456789") == std::string::npos) {
    // Only one or two digits get here, so stoi cannot throw. "zstd:07" gives 7; "zstd:0" and
    // "zstd:20" fail the range.
    int level = std::stoi(digits);
    if (level >= kMinZstdLevel && level <= kMaxZstdLevel) {
      compression->zstdLevel = level;
      return true;
    }
  }
  *error = "compression must be zstd:N with N from " + std::to_string(kMinZstdLevel) + " to " +
           std::to_string(kMaxZstdLevel) + ", or none";
  return false;
}

}  // namespace grainmere_host
