// The calling thread's last-error code: the 32-bit Windows error number of
// the most recent platform call that failed.
#ifndef GRAINMERE_PLATFORM_LAST_ERROR_H_
#define GRAINMERE_PLATFORM_LAST_ERROR_H_

#include <cstdint>

namespace grainmere {

// The thread's last-error code (GetLastError on Windows). On POSIX a
// thread-local value of the platform layer: every service of this folder
// that fails stores the Windows number for its errno there (2 missing file,
// 3 missing directory, 5 access denied, 32 sharing violation, ...); an
// exclusive open that succeeds stores 0, as CreateFileW does. Any thread.
uint32_t LastErrorCode();

// Sets the thread's last-error code (SetLastError on Windows).
void SetLastErrorCode(uint32_t code);

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_LAST_ERROR_H_
