#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/min_segment_setting.h"

namespace grainmere {

uint32_t ReadFilterMinSegmentSize() noexcept {
  uint32_t value = kDefaultMinSegmentSize;
  HKEY key = nullptr;
  // Query access only, and no registry view flag: the value is read where
  // the module's own bitness finds it.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillfen\\Tarnwell\\MORLUX", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return kDefaultMinSegmentSize;
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof(data);
  // Data longer than 4 bytes fails the query (ERROR_MORE_DATA); a value of
  // another type that fits is refused by the type check.
  LONG result = RegQueryValueExW(key, L"FilterMinSegmentSize", nullptr, &type,
                                 reinterpret_cast<BYTE*>(&data), &size);
  if (result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(data)) value = data;
  RegCloseKey(key);
  return value;
}

}  // namespace grainmere
