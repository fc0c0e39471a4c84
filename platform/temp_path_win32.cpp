/*
 * Joins the temporary directory, the process id and an atomic call counter into one path.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/temp_path.h"
#include "platform/utf8.h"

namespace grainmere {

namespace {
std::atomic<unsigned long> callNumber{0};
}  // namespace

WideString UniqueTempFilePath(const std::string& label) {
  // buffer[0, length) holds the directory with its trailing backslash.
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  WideString path;
  // GetTempPathW returns 0 on failure and the needed size when the buffer is too small; either
  // leaves the directory empty and the result a relative name.
  if (length > 0 && length <= MAX_PATH) path.assign(buffer, length);
  std::string name = "grainmere-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(++callNumber) + "-" + label;
  return path + Utf8ToWide(name);
}

}  // namespace grainmere
