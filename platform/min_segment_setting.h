// The tuning value FilterMinSegmentSize: the least number of image bytes
// between two dedup segment boundaries.
//
// Windows reads it from the registry: the REG_DWORD value
// FilterMinSegmentSize under the key SOFTWARE\Quillfen\Tarnwell\MORLUX of
// HKEY_LOCAL_MACHINE, opened for querying values only. POSIX systems have
// no registry and read it from a settings file instead: the file named by
// the environment variable GRAINMERE_SETTINGS (when set and not empty),
// else /etc/grainmere/settings.conf, when it is a regular file (a FIFO or a
// device counts as missing); see MinSegmentSizeFromSettingsText for the
// rules. The module never writes either.
#ifndef GRAINMERE_PLATFORM_MIN_SEGMENT_SETTING_H_
#define GRAINMERE_PLATFORM_MIN_SEGMENT_SETTING_H_

#include <cstddef>
#include <cstdint>

namespace grainmere {

// The value used when the setting is missing, unreadable or malformed.
constexpr uint32_t kDefaultMinSegmentSize = 16384;

// Reads the setting afresh from the platform's store (every call, so that a
// change takes effect at the next call). Any REG_DWORD is taken as it is, 0
// included; anything else (no key, no value, another type, longer data, an
// error) gives kDefaultMinSegmentSize. Logs nothing, throws nothing, keeps
// nothing open. Safe from any thread.
uint32_t ReadFilterMinSegmentSize() noexcept;

// The setting as a settings file with the content text[0, length) gives it.
// The file is read line by line (lines end at '\n'; a '\r' before it is
// dropped). Blank lines and lines whose first non-blank character is '#'
// are comments; lines without '=' and lines for other names are ignored.
// A line `FilterMinSegmentSize = value` (blanks allowed around the name and
// the value) sets the result: to the value when it is an unsigned number
// that fits in 32 bits, written in decimal digits or as 0x/0X and
// hexadecimal digits, with nothing after it; to kDefaultMinSegmentSize for
// any other value text. The last such line counts; without one the result is
// kDefaultMinSegmentSize. Platform-independent; allocates nothing.
uint32_t MinSegmentSizeFromSettingsText(const char* text, size_t length) noexcept;

// Applies one line line[0, length) (its '\n' removed) to `current` by the
// rules of MinSegmentSizeFromSettingsText: a FilterMinSegmentSize line
// replaces *current with its value or the default, any other line leaves it.
void ApplyMinSegmentSettingLine(const char* line, size_t length, uint32_t* current) noexcept;

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_MIN_SEGMENT_SETTING_H_
