// FilterMinSegmentSize: the settings-file rules (both builds), real registry
// values on Windows, a real settings file on POSIX, each reaching new
// handle contexts.
#include "platform/min_segment_setting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/setting_store_for_tests.h"
#include "vmdk/handle_context.h"

namespace grainmere {
namespace {

using namespace testing_support;

// Each row pairs one settings text with the value it must give. The whole rest of the line after
// the equals sign has to be a number, so "12k" or "4096 # bytes" gives the default, not a leading
// 12 or 4096. 4294967295 is accepted, and one more falls back instead of wrapping to 0. The last
// line with the name decides even when its value is bad: 7 followed by "nine" gives the default,
// not 7.
TEST(MinSegmentSetting, SettingsTextRules) {
  const struct {
    // A std::string with an explicit length lets one row end in a zero byte: its 25 characters are
    // 24 visible ones and the zero.
    std::string text;
    uint32_t expected;
  } cases[] = {
      {"", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = 4096", 4096},
      {"FilterMinSegmentSize=4096\n", 4096},
      {" \tFilterMinSegmentSize\t=\t 0x1000  \r\n", 4096},
      {"FilterMinSegmentSize = 0X1a", 26},
      {"FilterMinSegmentSize = 010", 10},  // decimal, not octal
      {"FilterMinSegmentSize = 0", 0},
      {"FilterMinSegmentSize = 4294967295", 4294967295u},
      {"FilterMinSegmentSize = 0xFFFFFFFF", 4294967295u},
      {"FilterMinSegmentSize = 4294967296", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = 0x100000000", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = 184467440737095516160", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = 4096 # bytes", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = 4096 4", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = 12k", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = -1", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = +5", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize = 0x", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize =", kDefaultMinSegmentSize},
      {std::string("FilterMinSegmentSize = 7\0", 25), kDefaultMinSegmentSize},
      {"# FilterMinSegmentSize = 4096", kDefaultMinSegmentSize},
      {"filterminsegmentsize = 4096", kDefaultMinSegmentSize},
      {"FilterMinSegmentSizeX = 4096", kDefaultMinSegmentSize},
      {"FilterMinSegmentSize 4096", kDefaultMinSegmentSize},
      {"Other = 5\n\n# note\nFilterMinSegmentSize = 7\nnot a setting", 7},
      {"FilterMinSegmentSize = 7\nFilterMinSegmentSize = 9", 9},
      {"FilterMinSegmentSize = 7\nFilterMinSegmentSize = nine", kDefaultMinSegmentSize},
  };
  for (const auto& c : cases) {
    // Passing the size makes the zero byte part of the text. A parser that stopped at it would
    // return 7.
    EXPECT_EQ(MinSegmentSizeFromSettingsText(c.text.data(), c.text.size()), c.expected)
        << "text: " << c.text;
  }
}

// Real values under the module's registry key, read by the module's own
// registry calls. HKEY_LOCAL_MACHINE stands for a private key of this test
// process, so that other test processes running at the same time never see
// these values.
TEST(MinSegmentSetting, RegistryValuesReachNewContexts) {
  if (!SettingLivesInRegistry()) GTEST_SKIP() << "no registry on this platform";
  // Has to come before the first store or delete, which would otherwise act on the real machine
  // key. The assertion ends the test if the redirection fails.
  ASSERT_TRUE(RedirectMachineKeyForTests());
  const uint32_t dword0 = 0, dword65536 = 65536, dwordMax = 0xFFFFFFFF;
  // The first four bytes read as a little-endian 65536, so a reader that ignored type and size
  // would return that instead of the default.
  const unsigned char binary8[8] = {0, 0, 1, 0, 0, 0, 0, 0};
  const unsigned char binary4[4] = {0, 0, 1, 0};  // 65536 if the type were ignored
  // Five UTF-16 digits and a terminator, 12 bytes in all.
  const uint16_t text[] = {'6', '5', '5', '3', '6', 0};
  enum Step { kDeleteKey, kDeleteValue, kStore };
  const struct {
    const char* what;
    Step step;
    uint32_t type;
    const void* data;
    uint32_t size;
    uint32_t expected;
  } cases[] = {
      {"no key", kDeleteKey, 0, nullptr, 0, kDefaultMinSegmentSize},
      {"REG_DWORD 65536", kStore, kRegistryDword, &dword65536, 4, 65536},
      {"key without the value", kDeleteValue, 0, nullptr, 0, kDefaultMinSegmentSize},
      {"REG_DWORD 0", kStore, kRegistryDword, &dword0, 4, 0},
      {"REG_SZ", kStore, kRegistryString, text, sizeof(text), kDefaultMinSegmentSize},
      {"REG_BINARY of 8 bytes", kStore, kRegistryBinary, binary8, 8, kDefaultMinSegmentSize},
      {"REG_BINARY of 4 bytes", kStore, kRegistryBinary, binary4, 4, kDefaultMinSegmentSize},
      {"REG_DWORD 0xFFFFFFFF", kStore, kRegistryDword, &dwordMax, 4, 0xFFFFFFFF},
  };
  // The rows depend on their order, since each starts from the registry state the one before left.
  // "key without the value" needs the 65536 stored just above it, so that there is a value to
  // delete while the key remains.
  for (const auto& c : cases) {
    bool done = c.step == kDeleteKey     ? DeleteRegistrySettingKeyForTests()
                : c.step == kDeleteValue ? DeleteRegistrySettingValueForTests()
                                         : StoreRegistrySettingForTests(c.type, c.data, c.size);
    ASSERT_TRUE(done) << c.what;
    EXPECT_EQ(ReadFilterMinSegmentSize(), c.expected) << c.what;
    VmdkHandleContext context;  // read afresh by every new context
    EXPECT_EQ(context.minSegmentSize, c.expected) << c.what;
  }
  EndMachineKeyRedirectionForTests();
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, with path_ empty.
    if (SettingLivesInRegistry()) GTEST_SKIP() << "the Windows build reads the registry";
    std::random_device random;
    // The random number keeps test processes that share the temp directory off each other's files.
    path_ = ::testing::TempDir() + "grainmere_settings_" + std::to_string(random()) + ".conf";
  }
  void TearDown() override {
    // The variable belongs to the whole process, so a value left set would reach later tests.
    SetSettingsFileVariableForTests(nullptr);
    if (!path_.empty()) std::remove(path_.c_str());
  }
  void WriteSettings(const std::string& text) {
    // Binary mode keeps "\n" as written. The stream closes on return, so the text is in the file
    // before the next read.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string path_;
};

// Each temporary context must see the text written just before it: 0x2000 gives 8192, then 0, then
// the default for a word. A value cached by the first read would fail the second check.
TEST_F(SettingsFile, NamedByTheEnvironmentAndReadAfreshForEveryContext) {
  ASSERT_TRUE(SetSettingsFileVariableForTests(path_.c_str()));
  WriteSettings("# tuning\nFilterMinSegmentSize = 0x2000\n");
  EXPECT_EQ(VmdkHandleContext().minSegmentSize, 8192u);
  WriteSettings("FilterMinSegmentSize = 0\n");
  EXPECT_EQ(VmdkHandleContext().minSegmentSize, 0u);
  WriteSettings("FilterMinSegmentSize = lots\n");
  EXPECT_EQ(VmdkHandleContext().minSegmentSize, kDefaultMinSegmentSize);
}

TEST_F(SettingsFile, AMissingOrUnreadableFileGivesTheDefault) {
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing file", path_ + ".absent"},
      {"a directory", ::testing::TempDir()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetSettingsFileVariableForTests(c.path.c_str())) << c.what;
    EXPECT_EQ(ReadFilterMinSegmentSize(), kDefaultMinSegmentSize) << c.what;
  }
}

TEST_F(SettingsFile, AFifoGivesTheDefaultWithoutWaitingForAWriter) {
  const std::string fifo = path_ + ".fifo";
  ASSERT_TRUE(MakeFifoForTests(fifo.c_str()));
  ASSERT_TRUE(SetSettingsFileVariableForTests(fifo.c_str()));
  // Read on a thread of its own, so that a read that waits for a writer
  // fails the test instead of hanging it; such a thread is left behind.
  auto value = std::make_shared<std::atomic<uint32_t>>(0);
  // Both results are shared pointers captured by value, because the detached thread may outlive
  // this test's stack frame.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([value, done] {
    value->store(ReadFilterMinSegmentSize());
    // Set after the value, so a true flag guarantees that the value is already there.
    done->store(true);
  }).detach();
  // Waits at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !done->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Removed before the assertion, which would leave the test early. TearDown removes path_ alone,
  // not this name.
  std::remove(fifo.c_str());
  ASSERT_TRUE(done->load()) << "the read waited on the FIFO";
  EXPECT_EQ(value->load(), kDefaultMinSegmentSize);
}

// The default path may hold a real file on the machine running the test, so the two reads are
// compared with each other and not with a constant.
TEST_F(SettingsFile, AnEmptyVariableCountsAsUnset) {
  ASSERT_TRUE(SetSettingsFileVariableForTests(nullptr));
  const uint32_t fromDefaultPath = ReadFilterMinSegmentSize();
  ASSERT_TRUE(SetSettingsFileVariableForTests(""));
  EXPECT_EQ(ReadFilterMinSegmentSize(), fromDefaultPath);
}

}  // namespace
}  // namespace grainmere
