/*
 * Points this process's HKEY_LOCAL_MACHINE at a private key under HKEY_CURRENT_USER and edits the
 * setting there. RedirectMachineKeyForTests must succeed first: privateKey is null until then, and
 * the store and delete calls refuse to run while it is. EndMachineKeyRedirectionForTests returns
 * to that state. The state sits in two plain globals, so calls must not overlap.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/setting_store_for_tests.h"

namespace grainmere {
namespace testing_support {

namespace {

const wchar_t kSettingKey[] = L"SOFTWARE\\Quillfen\\Tarnwell\\MORLUX";
const wchar_t kSettingValue[] = L"FilterMinSegmentSize";

// The private key that HKEY_LOCAL_MACHINE stands for while redirected.
HKEY privateKey = nullptr;
std::wstring privateKeyPath;

}  // namespace

bool SettingLivesInRegistry() { return true; }
bool IsWindowsBuildForTests() { return true; }

bool RedirectMachineKeyForTests() {
  // A second call keeps the redirection and the key already in place.
  if (privateKey != nullptr) return true;
  privateKeyPath = L"Software\\GrainmereTests\\" + std::to_wstring(GetCurrentProcessId());
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, privateKeyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  if (RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS) {
    RegCloseKey(key);
    // The key was created before the override failed, so it is deleted again.
    RegDeleteTreeW(HKEY_CURRENT_USER, privateKeyPath.c_str());
    return false;
  }
  // Set only once the override holds, since a non-null value is what permits writes through
  // HKEY_LOCAL_MACHINE.
  privateKey = key;
  return true;
}

void EndMachineKeyRedirectionForTests() {
  if (privateKey == nullptr) return;
  // A null key restores the real HKEY_LOCAL_MACHINE.
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  RegCloseKey(privateKey);
  privateKey = nullptr;
  RegDeleteTreeW(HKEY_CURRENT_USER, privateKeyPath.c_str());
}

bool StoreRegistrySettingForTests(uint32_t type, const void* data, uint32_t size) {
  if (privateKey == nullptr) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  LONG result = RegSetValueExW(key, kSettingValue, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

bool DeleteRegistrySettingValueForTests() {
  if (privateKey == nullptr) return false;
  HKEY key = nullptr;
  // Creates the key if it is missing, so after success the key exists even when there was no value
  // to delete.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  LONG result = RegDeleteValueW(key, kSettingValue);
  RegCloseKey(key);
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

bool DeleteRegistrySettingKeyForTests() {
  if (privateKey == nullptr) return false;
  LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingKey);
  // A key that was already gone counts as success.
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

bool SetSettingsFileVariableForTests(const char*) { return false; }
bool MakeFifoForTests(const char*) { return false; }

}  // namespace testing_support
}  // namespace grainmere
