// The commands' JSON writer: text escaped so that any name survives, the
// separators and nesting right, and misuse giving no document rather than
// a broken one.
#include "cli/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/host/command_fixture.h"

namespace grainmere_host {
namespace {

// Pins JsonQuote and JsonWriter down by their exact output. The first test quotes one string at a
// time and compares the result with a literal; the second builds whole documents call by call,
// then misuses fresh writers and expects empty text. Text() is where a document or a failure
// shows, so the calls before it are not checked one by one.
TEST(JsonWriterTest, StringsAreEscapedAndInvalidUtf8Replaced) {
  struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {std::string("\x01\x1b\x7f", 3), "\"\\u0001\\u001b\\u007f\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff", "\"\\ufffd\""},                 // never a UTF-8 byte
      {"\xc3", "\"\\ufffd\""},                 // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},      // overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.text), c.json) << c.text;
    // The expected literal is parsed too, so a wrong expectation that the writer happens to match
    // still fails when it is not valid JSON.
    test_support::Json parsed;
    ASSERT_TRUE(test_support::JsonReader::Parse(c.json, &parsed)) << c.json;
  }
}

TEST(JsonWriterTest, DocumentsNestAndMisuseGivesNothing) {
  JsonWriter json;
  json.BeginObject();
  json.Key("files");
  json.BeginArray();
  json.BeginObject();
  json.Key("size");
  // This is 2^64 - 1. A writer that passed it through a double, with its 53 bits of precision,
  // would print 18446744073709551616.
  json.Number(static_cast<uint64_t>(18446744073709551615u));
  json.Key("ratio");
  json.Number(1.0 / 3.0, 4);
  json.EndObject();
  json.BeginArray();
  json.EndArray();
  json.Bool(false);
  json.Null();
  json.Number(static_cast<int64_t>(-5));
  json.EndArray();
  json.Key("empty");
  json.BeginObject();
  json.EndObject();
  json.EndObject();
  EXPECT_EQ(json.Text(),
            "{\n  \"files\": [\n    {\n      \"size\": 18446744073709551615,\n"
            "      \"ratio\": 0.3333\n    },\n    [],\n    false,\n    null,\n    -5\n  ],\n"
            "  \"empty\": {}\n}\n");

  // With 0 the document stays on one line, with just the closing newline; the default writer above
  // indents two spaces per level.
  JsonWriter line(0);
  line.BeginArray();
  line.String("a");
  // JSON has no spelling for NaN, so the writer must put null.
  line.Number(std::nan(""), 2);
  line.EndArray();
  EXPECT_EQ(line.Text(), "[\"a\",null]\n");

  struct {
    const char* what;
    void (*misuse)(JsonWriter*);
  } cases[] = {
      {"a value without a key", [](JsonWriter* j) { j->BeginObject(); j->Number(uint64_t{1}); j->EndObject(); }},
      {"a key in an array", [](JsonWriter* j) { j->BeginArray(); j->Key("k"); j->EndArray(); }},
      {"a key without a value", [](JsonWriter* j) { j->BeginObject(); j->Key("k"); j->EndObject(); }},
      {"the wrong end", [](JsonWriter* j) { j->BeginObject(); j->EndArray(); }},
      {"not closed", [](JsonWriter* j) { j->BeginArray(); }},
      {"two documents", [](JsonWriter* j) { j->Null(); j->Null(); }},
  };
  for (const auto& c : cases) {
    // A fresh writer per case, so that an earlier misuse cannot be what empties this text.
    JsonWriter writer;
    c.misuse(&writer);
    EXPECT_EQ(writer.Text(), "") << c.what;
  }
}

}  // namespace
}  // namespace grainmere_host
