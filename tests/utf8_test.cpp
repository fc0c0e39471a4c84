// UTF-16 to UTF-8 conversion into a fixed buffer, the same bytes on both builds.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace grainmere {
namespace {

// Runs each text through the buffer form and the string form and expects identical bytes. A valid
// pair becomes one four-byte sequence (D83D DE00 is U+1F600), while each unpaired surrogate
// becomes EF BF BD.
TEST(WideToUtf8, GivesTheSameBytesAsTheStringForm) {
  struct Case {
    const char* what;
    WideString text;
    std::string utf8;
  } cases[] = {
      {"ascii", {'a', 'b'}, "ab"},
      {"two-byte", {0x00E9}, "\xC3\xA9"},
      {"three-byte", {0x20AC}, "\xE2\x82\xAC"},
      {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high", {'x', 0xD800, 'y'}, "x\xEF\xBF\xBDy"},
      {"lone low", {0xDC00}, "\xEF\xBF\xBD"},
      {"high at end", {'a', 0xDBFF}, "a\xEF\xBF\xBD"},
      {"reversed pair", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    char out[64];
    ASSERT_TRUE(WideToUtf8(c.text.c_str(), out, sizeof(out))) << c.what;
    EXPECT_EQ(std::string(out), c.utf8) << c.what;
    EXPECT_EQ(WideToUtf8String(c.text.data(), c.text.size()), c.utf8) << c.what;
  }
}

TEST(WideToUtf8, FailsWhenTheTerminatorDoesNotFit) {
  const WideString text = {'a', 'b', 'c'};
  char out[4];
  EXPECT_TRUE(WideToUtf8(text.c_str(), out, 4));
  // The text needs 3 bytes and the terminator a fourth, so a size of 3 must fail.
  EXPECT_FALSE(WideToUtf8(text.c_str(), out, 3));
  const WideString euro = {0x20AC};
  // A single unit can need 3 bytes, so room has to be counted in UTF-8 bytes.
  EXPECT_FALSE(WideToUtf8(euro.c_str(), out, 3));
}

TEST(Utf8ToWide, RoundTripsAndReplacesMalformedBytes) {
  EXPECT_EQ(Utf8ToWide(std::string("a\xC3\xA9\xF0\x9F\x98\x80")),
            (WideString{'a', 0x00E9, 0xD83D, 0xDE00}));
  // The literal is split because "\xFFa" would read as one longer hex escape.
  EXPECT_EQ(Utf8ToWide(std::string("\xFF" "a\xC3")), (WideString{0xFFFD, 'a', 0xFFFD}));
}

}  // namespace
}  // namespace grainmere
