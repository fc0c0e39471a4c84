#include "backends/backend.h"

namespace grainmere_backends {

const char* BackendErrorKindText(BackendErrorKind kind) {
  switch (kind) {
    case BackendErrorKind::kNone: return "no error";
    case BackendErrorKind::kNotFound: return "not found";
    case BackendErrorKind::kExists: return "exists already";
    case BackendErrorKind::kConflict: return "changed meanwhile";
    case BackendErrorKind::kBusy: return "busy";
    case BackendErrorKind::kTimedOut: return "timed out";
    case BackendErrorKind::kFull: return "no space left";
    case BackendErrorKind::kDenied: return "access denied";
    case BackendErrorKind::kInvalid: return "invalid argument";
    case BackendErrorKind::kNotSupported: return "not supported";
    case BackendErrorKind::kIo: return "input/output error";
  }
  return "unknown error";
}

bool IsValidKey(const std::string& key) {
  if (key.empty() || key.size() > 512) return false;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    const std::string part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace grainmere_backends
