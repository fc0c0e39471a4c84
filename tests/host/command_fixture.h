// What the tests of the grainmere command share: running it as a child
// process, a small qemu-made VMDK with its extents map, and a reader of
// the JSON the command prints.
#ifndef GRAINMERE_TESTS_HOST_COMMAND_FIXTURE_H_
#define GRAINMERE_TESTS_HOST_COMMAND_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "protocol/little_endian.h"
#include "platform/host/child_process.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace test_support {

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// Under the leak checker the command must not add its report of the
// filters it keeps for the life of the process to what it prints.
inline std::string QuietLeakOptions() {
  const char* leakOptions = std::getenv("LSAN_OPTIONS");
  return std::string("LSAN_OPTIONS=") + (leakOptions != nullptr ? leakOptions : "") +
         ":print_suppressions=0";
}

// The command line `args` after the program's path.
inline std::vector<std::string> CommandLine(std::vector<std::string> args) {
  args.insert(args.begin(), GRAINMERE_TEST_CLI_PATH);
  return args;
}

// Runs the command to its end.
inline CommandRun Grainmere(std::vector<std::string> args) {
  CommandRun run;
  run.status = RunProgram(CommandLine(std::move(args)), &run.out, &run.err, {QuietLeakOptions()});
  return run;
}

// Runs the command to its end with `options` (a terminal, a umask, a user).
inline CommandRun GrainmereWith(std::vector<std::string> args, ProgramOptions options) {
  options.environment.push_back(QuietLeakOptions());
  RunningProgram program;
  CommandRun run{-1, "", ""};
  if (!program.Start(CommandLine(std::move(args)), options)) return run;
  run.status = program.Wait();
  run.out = program.out();
  run.err = program.err();
  return run;
}

// A disk of `megabytes` MiB as a monolithic sparse VMDK made by qemu-img
// at `vmdk`: data of `seed` throughout, except that the second and the
// sixth MiB repeat the first and the fourth is zeros. Its extents map at
// `map` has one extent per MiB, tags changing every 2 MiB.
inline void MakeDisk(const ScratchDir& dir, const std::string& vmdk, const std::string& map,
                     size_t megabytes, uint64_t seed) {
  std::vector<uint8_t> raw = RandomBytes(megabytes << 20, seed);
  for (size_t i = 0; i < (1u << 20) && megabytes >= 6; ++i) {
    raw[(1u << 20) + i] = raw[i];
    raw[(5u << 20) + i] = raw[i];
    raw[(3u << 20) + i] = 0;
  }
  WriteLocalFile(dir / "disk.raw", raw);
  std::string out, err;
  ASSERT_EQ(RunProgram({GRAINMERE_TEST_QEMU_IMG, "convert", "-f", "raw", "-O", "vmdk", "-o",
                        "subformat=monolithicSparse", dir / "disk.raw", vmdk},
                       &out, &err),
            0)
      << err;
  std::vector<uint8_t> records(megabytes * 24);
  for (uint64_t i = 0; i < megabytes; ++i) {
    grainmere::WriteUint64LE(records.data() + 24 * i, (i + 1)
                                                          << 20);  // a record at 0 takes no part
    grainmere::WriteUint64LE(records.data() + 24 * i + 8, 1 << 20);
    grainmere::WriteUint64LE(records.data() + 24 * i + 16, i / 2);
  }
  records.resize((megabytes - 1) * 24);  // the last would reach past the disk
  WriteLocalFile(map, records);
}

// One JSON value as the command printed it.
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;                    // a string, unescaped to UTF-8
  std::vector<Json> items;             // an array
  std::map<std::string, Json> fields;  // an object

  const Json& operator[](const std::string& key) const {
    static const Json kMissing;
    auto found = fields.find(key);
    return found == fields.end() ? kMissing : found->second;
  }
};

// A strict reader of one JSON document (with surrounding white space).
// False for anything that is not exactly one valid document.
class JsonReader {
 public:
  static bool Parse(const std::string& text, Json* value) {
    JsonReader reader(text);
    reader.Space();
    if (!reader.Value(value, 0)) return false;
    reader.Space();
    return reader.at_ == text.size();
  }

 private:
  explicit JsonReader(const std::string& text) : text_(text) {}

  void Space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                  text_[at_] == '\t' || text_[at_] == '\r'))
      ++at_;
  }
  bool Literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  static void PutUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  bool String(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      const std::string simple = "\"\\/bfnrt";
      const std::string meant = "\"\\/\b\f\n\r\t";
      size_t k = simple.find(e);
      if (k != std::string::npos) {
        out->push_back(meant[k]);
      } else if (e == 'u' && at_ + 4 <= text_.size()) {
        uint32_t code = static_cast<uint32_t>(std::stoul(text_.substr(at_, 4), nullptr, 16));
        at_ += 4;
        PutUtf8(code, out);
      } else {
        return false;
      }
    }
    return false;
  }
  bool Value(Json* value, int depth) {
    if (depth > 64 || at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      value->type = Json::Type::kObject;
      ++at_;
      Space();
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      for (;;) {
        std::string key;
        Space();
        if (!String(&key)) return false;
        Space();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        Space();
        if (value->fields.count(key) != 0 || !Value(&value->fields[key], depth + 1)) return false;
        Space();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < text_.size() && text_[at_++] == '}';
      }
    }
    if (c == '[') {
      value->type = Json::Type::kArray;
      ++at_;
      Space();
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      for (;;) {
        Space();
        value->items.emplace_back();
        if (!Value(&value->items.back(), depth + 1)) return false;
        Space();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < text_.size() && text_[at_++] == ']';
      }
    }
    if (c == '"') {
      value->type = Json::Type::kString;
      return String(&value->text);
    }
    if (Literal("true") || Literal("false")) {
      value->type = Json::Type::kBool;
      value->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    if (Literal("null")) return true;
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    while (at_ < text_.size() && ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' ||
                                  text_[at_] == 'e' || text_[at_] == 'E' || text_[at_] == '+'))
      ++at_;
    if (at_ == start) return false;
    value->type = Json::Type::kNumber;
    value->number = std::stod(text_.substr(start, at_ - start));
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace test_support
}  // namespace grainmere_host

#endif  // GRAINMERE_TESTS_HOST_COMMAND_FIXTURE_H_
