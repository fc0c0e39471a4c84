// A small writer of one JSON document, for the commands' --json output:
// objects, arrays, strings, numbers, booleans and null, with commas and
// indentation kept right by the writer.
#ifndef GRAINMERE_CLI_JSON_WRITER_H_
#define GRAINMERE_CLI_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace grainmere_host {

// Builds the document in memory; Text() gives it. Calls must form one
// well-made document: inside an object every value follows a Key(). A
// misuse (a value without a key in an object, an End that does not match)
// makes ok() false, and Text() then gives an empty string instead of
// broken JSON. Used from one thread.
class JsonWriter {
 public:
  // An empty document laid out with `indent` spaces per level (0:
  // everything on one line).
  explicit JsonWriter(int indent = 2);

  // Opens an object as the next value; EndObject closes the innermost
  // open one. Misplaced (an End that matches no Begin, a key left without
  // a value), either makes ok() false.
  void BeginObject();
  void EndObject();
  // Opens an array as the next value; EndArray closes the innermost open
  // one. A misplaced call makes ok() false.
  void BeginArray();
  void EndArray();
  // The name of the next member of the open object; outside an object, or
  // twice in a row, it makes ok() false.
  void Key(const std::string& name);
  // Text as a JSON string: quotes, backslashes and control characters are
  // escaped; bytes that are not valid UTF-8 are written as U+FFFD. Like
  // every value, misplaced (in an object without a Key, after the
  // document is complete) it makes ok() false.
  void String(const std::string& text);
  // Integers, written exactly.
  void Number(uint64_t value);
  void Number(int64_t value);
  // A finite number with `decimals` digits after the point (0 to 17); NaN
  // and infinities are written as null.
  void Number(double value, int decimals);
  // true or false.
  void Bool(bool value);
  // null.
  void Null();

  // True while every call so far was well placed.
  bool ok() const { return ok_; }
  // The document with a final line feed once it is complete and ok();
  // else empty.
  std::string Text() const;

 private:
  enum class Frame { kObjectExpectKey, kObjectExpectValue, kArray };
  void BeforeValue();
  void NewLine();
  void Open(char bracket, Frame frame);
  void Close(char bracket, bool object);

  int indent_;
  bool ok_ = true;
  bool done_ = false;
  std::string text_;
  std::vector<Frame> frames_;
  std::vector<bool> empty_;  // per open frame: nothing written in it yet
};

// `text` as a quoted JSON string (see JsonWriter::String).
std::string JsonQuote(const std::string& text);

}  // namespace grainmere_host

#endif  // GRAINMERE_CLI_JSON_WRITER_H_
