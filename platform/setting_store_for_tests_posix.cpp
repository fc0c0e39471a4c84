/*
 * Answers the registry calls with fixed results and carries out the two POSIX ones: changing an
 * environment variable of this process and making a FIFO.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/setting_store_for_tests.h"

namespace grainmere {
namespace testing_support {

bool SettingLivesInRegistry() { return false; }
bool IsWindowsBuildForTests() { return false; }
bool RedirectMachineKeyForTests() { return false; }
void EndMachineKeyRedirectionForTests() {}
bool StoreRegistrySettingForTests(uint32_t, const void*, uint32_t) { return false; }
bool DeleteRegistrySettingValueForTests() { return false; }
bool DeleteRegistrySettingKeyForTests() { return false; }

bool SetSettingsFileVariableForTests(const char* path) {
  if (path == nullptr) return unsetenv("GRAINMERE_SETTINGS") == 0;
  // The final 1 replaces a value already set; with 0, setenv would keep the old one and still
  // return 0.
  return setenv("GRAINMERE_SETTINGS", path, 1) == 0;
}

bool MakeFifoForTests(const char* path) { return mkfifo(path, 0600) == 0; }

}  // namespace testing_support
}  // namespace grainmere
