#include "store/store_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace grainmere_host {

StoreLog::StoreLog(const std::string& path, uint32_t stderrLevel) : stderrLevel_(stderrLevel) {
  IoError ignored;
  // Without the file the log still reaches stderr; the store itself stays
  // usable, as a log is no part of what it keeps.
  HostFile::Open(path, HostFile::Mode::kAppend, &file_, &ignored);
}

void StoreLog::Write(uint32_t level, const std::string& text) {
  std::string body = text;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  std::lock_guard<std::mutex> lock(mutex_);
  // The first error is the cause; later ones mostly report its effects.
  if (level == 1 && lastError_.empty()) lastError_ = body;
  // std::gmtime's result is shared; the lock keeps it to one caller.
  std::time_t now = std::time(nullptr);
  char stamp[32] = "?";
  if (const std::tm* utc = std::gmtime(&now))
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", utc);
  std::string line = std::string(stamp) + " level " + std::to_string(level) + ": " + body + "\n";
  if (file_.IsOpen()) {
    IoError ignored;
    file_.Append(line.data(), line.size(), &ignored);
  }
  if (level >= 1 && level <= stderrLevel_) std::fprintf(stderr, "%s\n", body.c_str());
}

void StoreLog::Format(uint32_t level, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Write(level, buffer);
}

std::string StoreLog::TakeLastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  text.swap(lastError_);
  return text;
}

}  // namespace grainmere_host
