// FOR TESTS ONLY. Puts a FilterMinSegmentSize into the store that
// ReadFilterMinSegmentSize reads, so that tests can run against the real
// registry (Windows) or a real settings file (POSIX). The build links these
// files into the test suite alone, never into the module, which only ever
// reads the setting.
#ifndef GRAINMERE_PLATFORM_SETTING_STORE_FOR_TESTS_H_
#define GRAINMERE_PLATFORM_SETTING_STORE_FOR_TESTS_H_

#include <cstdint>

namespace grainmere {
namespace testing_support {

// Registry value types, as the registry numbers them.
constexpr uint32_t kRegistryString = 1;  // REG_SZ
constexpr uint32_t kRegistryBinary = 3;  // REG_BINARY
constexpr uint32_t kRegistryDword = 4;   // REG_DWORD

// True on the Windows build, where the setting lives in the registry.
bool SettingLivesInRegistry();
// True on the Windows build, for tests of behaviour that only the POSIX
// layer defines (such as which malformed descriptors it refuses).
bool IsWindowsBuildForTests();

// Windows: makes HKEY_LOCAL_MACHINE, for this process only, stand for a new
// private key (HKEY_CURRENT_USER\Software\GrainmereTests\<process id>), so
// that values written by one test process are never seen by another that
// runs at the same time. The module's own reads go through the same
// HKEY_LOCAL_MACHINE path and registry calls as ever. True on success.
// POSIX: false.
bool RedirectMachineKeyForTests();
// Windows: ends the redirection and deletes the private key with everything
// under it. POSIX: nothing.
void EndMachineKeyRedirectionForTests();
// Windows, while redirected: creates SOFTWARE\Quillfen\Tarnwell\MORLUX under
// HKEY_LOCAL_MACHINE if needed and stores FilterMinSegmentSize with the
// registry type `type` and the bytes data[0, size). False when not
// redirected (the real machine key is never written) or on failure.
bool StoreRegistrySettingForTests(uint32_t type, const void* data, uint32_t size);
// Windows, while redirected: deletes the value FilterMinSegmentSize and
// keeps the key; true when the value is absent afterwards. False when not
// redirected.
bool DeleteRegistrySettingValueForTests();
// Windows, while redirected: deletes the MORLUX key (and with it the value);
// true when the key is absent afterwards. False when not redirected.
bool DeleteRegistrySettingKeyForTests();

// POSIX: sets GRAINMERE_SETTINGS to `path`, or removes it when `path` is
// null. True on success. Windows: false.
bool SetSettingsFileVariableForTests(const char* path);

// POSIX: makes a FIFO at `path` (mode 0600); true on success. Windows: false.
bool MakeFifoForTests(const char* path);

}  // namespace testing_support
}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_SETTING_STORE_FOR_TESTS_H_
