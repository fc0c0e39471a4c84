// Fuzzes registration and clearing: arbitrary associated-file lists and
// sequences of TwSetAssociatedFiles, TwClearAssociatedFiles, lookups of
// registered names and changes to the extents-map files, with both maps,
// the lookups and the files checked after every step against a plain model
// of the registration rules.
//
// The list is trusted host memory, so the harness keeps it well formed the
// way a host would: the block holds `count` entries, every string offset
// lies inside the block and the block ends in zero bytes, so every string
// ends inside it. Paths (type 1) always name one of four scratch files,
// because clearing deletes registered files; other strings point anywhere
// in the block. The process works in a scratch folder of its own.
//
// Input: steps until the input ends, each a u8 operation and its operands
// (see the switch below).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "extents/association_maps.h"
#include "filter/grainmere.h"
#include "extents/registered_name_lookup.h"
#include "fuzz/fuzz_input.h"
#include "platform/exclusive_file.h"
#include "platform/file_removal.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_scratch_file.h"

namespace grainmere {
namespace {

using fuzzing::FuzzInput;

constexpr int kFiles = 4;
constexpr uint32_t kKeys = 4;
constexpr size_t kMaxSteps = 48;
constexpr uint32_t kLongestList = 65537;  // two past the longest readable list

// The scratch folder the process works in, so that no name the harness
// builds can reach a file of anyone else; removed at exit.
class WorkFolder {
 public:
  WorkFolder() {
    std::error_code error;
    std::random_device random;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    path_ = base / ("grainmere-fuzz-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directory(path_, error);
    std::filesystem::current_path(path_, error);
    GM_FUZZ_CHECK(!error);
    base_ = base;
  }
  ~WorkFolder() {
    std::error_code error;
    std::filesystem::current_path(base_, error);
    std::filesystem::remove_all(path_, error);
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path path_;
};

// The four extents-map files a path may name, and what the model expects
// of each: missing, empty, or holding some bytes.
struct Files {
  Files() {
    for (int i = 0; i < kFiles; ++i)
      file[i].reset(new testing_support::ScratchFile("fuzz-assoc-" + std::to_string(i) + ".map"));
  }
  std::unique_ptr<testing_support::ScratchFile> file[kFiles];
};

// Both destroyed at exit, the files first, then the folder.
Files& ScratchFiles() {
  static WorkFolder folder;
  static Files files;
  return files;
}

enum class FileState { kMissing, kEmpty, kFilled };

void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void AppendWide(std::vector<uint8_t>* out, const WideString& s) {
  for (WideChar c : s) {
    out->push_back(static_cast<uint8_t>(c & 0xFF));
    out->push_back(static_cast<uint8_t>(c >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}
WideString WideAt(const std::vector<uint8_t>& block, size_t at) {
  WideString s;
  for (;; at += 2) {
    WideChar c = static_cast<WideChar>(block[at] | (block[at + 1] << 8));
    if (c == 0) return s;
    s.push_back(c);
  }
}

// One list as the harness builds it, with what the model reads from it.
struct List {
  std::vector<uint8_t> block;
  bool readable = true;  // count within the 16-bit index
  WideString path, name;
};

List BuildList(FuzzInput& in, Files& files) {
  List list;
  uint8_t countByte = in.U8();
  uint32_t count = countByte == 0xFF ? kLongestList - 2 + in.Below(3) : countByte % 9;
  struct Entry {
    uint32_t type;
    uint32_t offset;
  };
  std::vector<Entry> entries(count, Entry{0, 0});
  if (count <= 8) {
    for (Entry& e : entries) {
      uint8_t t = in.U8();
      e.type = (t & 0x80) ? in.U32() : t % 8;
      e.offset = in.U16();
    }
  }
  std::vector<uint8_t> pool = in.Bytes(in.U8() * 2u);

  std::vector<uint8_t>& b = list.block;
  AppendU32(&b, count);
  b.resize(4 + 8 * static_cast<size_t>(count), 0);
  b.insert(b.end(), pool.begin(), pool.end());
  size_t pathAt[kFiles];
  for (int i = 0; i < kFiles; ++i) {
    pathAt[i] = b.size();
    AppendWide(&b, files.file[i]->path());
  }
  b.insert(b.end(), 4, 0);  // every string, at any offset, ends in here
  const size_t limit = b.size() - 3;
  for (uint32_t i = 0; i < count; ++i) {
    Entry& e = entries[i];
    size_t at = e.type == 1 ? pathAt[e.offset % kFiles] : e.offset % limit;
    PutU32(&b, 4 + 8 * static_cast<size_t>(i), e.type);
    PutU32(&b, 8 + 8 * static_cast<size_t>(i), static_cast<uint32_t>(at));
  }
  list.readable = count <= 65535;
  if (list.readable) {
    for (uint32_t i = 0; i < count; ++i) {
      if (entries[i].type == 1) list.path = WideAt(b, pathAt[entries[i].offset % kFiles]);
      if (entries[i].type == 3) list.name = WideAt(b, entries[i].offset % limit);
    }
  }
  return list;
}

struct Model {
  NameDataMapType names;
  KeyNameMapType keys;
  FileState state[kFiles];
};

int FileIndex(Files& files, const WideString& path) {
  for (int i = 0; i < kFiles; ++i)
    if (files.file[i]->path() == path) return i;
  return -1;
}

void CheckAgainstModel(Grainmere& filter, Files& files, const Model& model) {
  GM_FUZZ_CHECK(filter.NameDataMap.size() == model.names.size());
  auto a = filter.NameDataMap.begin();
  for (auto b = model.names.begin(); b != model.names.end(); ++a, ++b) {
    GM_FUZZ_CHECK(a->first == b->first);
    GM_FUZZ_CHECK(a->second.extentsMapPath == b->second.extentsMapPath);
    // Only scratch files may ever be registered: clearing deletes them.
    GM_FUZZ_CHECK(FileIndex(files, a->second.extentsMapPath) >= 0);
  }
  GM_FUZZ_CHECK(filter.KeyNameMap.size() == model.keys.size());
  auto c = filter.KeyNameMap.begin();
  for (auto d = model.keys.begin(); d != model.keys.end(); ++c, ++d)
    GM_FUZZ_CHECK(c->first == d->first && c->second == d->second);
  for (int i = 0; i < kFiles; ++i)
    GM_FUZZ_CHECK(files.file[i]->Exists() == (model.state[i] != FileState::kMissing));
}

}  // namespace
}  // namespace grainmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace grainmere;
  FuzzInput in(data, size);
  Files& files = ScratchFiles();
  Model model;
  for (int i = 0; i < kFiles; ++i) {
    GM_FUZZ_CHECK(files.file[i]->Write({static_cast<uint8_t>(i + 1)}));
    model.state[i] = FileState::kFilled;
  }
  ExclusiveFile holders[kFiles];
  testing_support::FakeInnerManager inner;
  Grainmere filter(&inner);

  for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
    switch (in.U8() % 5) {
      case 0: {  // register a list
        uint32_t key = in.Below(kKeys);
        if (in.U8() == 0xFF) {  // a null list is refused and changes nothing
          GM_FUZZ_CHECK(filter.TwSetAssociatedFiles(key, nullptr) == 0);
          break;
        }
        List list = BuildList(in, files);
        GM_FUZZ_CHECK(filter.TwSetAssociatedFiles(key, list.block.data()) == 0);
        if (!list.readable) break;
        int file = FileIndex(files, list.path);
        bool valid = file >= 0 && model.state[file] == FileState::kFilled && !holders[file].IsOpen();
        if (!valid) break;
        model.keys.insert(KeyNameMapType::value_type(key, list.name));
        model.names.emplace(list.name, NameData{list.path});
        break;
      }
      case 1: {  // clear a key
        uint32_t key = in.Below(kKeys);
        GM_FUZZ_CHECK(filter.TwClearAssociatedFiles(key) == 0);
        auto range = model.keys.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
          auto entry = model.names.find(it->second);
          if (entry == model.names.end()) continue;
          int file = FileIndex(files, entry->second.extentsMapPath);
          if (!holders[file].IsOpen()) model.state[file] = FileState::kMissing;
          model.names.erase(entry);
        }
        model.keys.erase(range.first, range.second);
        break;
      }
      case 2: {  // change an extents-map file behind the filter's back
        int i = static_cast<int>(in.Below(kFiles));
        if (holders[i].IsOpen()) break;
        switch (in.Below(3)) {
          case 0:
            GM_FUZZ_CHECK(files.file[i]->Write({}));
            model.state[i] = FileState::kEmpty;
            break;
          case 1:
            GM_FUZZ_CHECK(files.file[i]->Write({1, 2, 3}));
            model.state[i] = FileState::kFilled;
            break;
          default:
            if (model.state[i] != FileState::kMissing) GM_FUZZ_CHECK(RemoveFileAtPath(files.file[i]->path()));
            model.state[i] = FileState::kMissing;
            break;
        }
        break;
      }
      case 3: {  // look a name up as Create does
        WideString name;
        if (!model.names.empty() && in.Bool()) {
          auto it = model.names.begin();
          std::advance(it, in.Below(static_cast<uint32_t>(model.names.size())));
          name = it->first;
          if (in.Bool() && !name.empty()) name.back() = static_cast<WideChar>(name.back() ^ 0x20);
        } else {
          std::vector<uint8_t> raw = in.Bytes(in.U8() % 16 * 2);
          for (size_t i = 0; i + 1 < raw.size(); i += 2)
            name.push_back(static_cast<WideChar>(raw[i] | (raw[i + 1] << 8)));
        }
        WideString path = {'s', 't', 'a', 'l', 'e'};
        bool found = LookupRegisteredName(filter.Associations(), name.c_str(), &path);
        auto want = model.names.find(WideString(name.c_str()));
        GM_FUZZ_CHECK(found == (want != model.names.end()));
        GM_FUZZ_CHECK(found ? path == want->second.extentsMapPath : path.empty());
        break;
      }
      default: {  // another owner takes or lets go of a file, as a loaded reader does
        int i = static_cast<int>(in.Below(kFiles));
        if (holders[i].IsOpen()) {
          holders[i].Close();
        } else if (model.state[i] != FileState::kMissing) {
          GM_FUZZ_CHECK(holders[i].Open(files.file[i]->path()));
        }
        break;
      }
    }
    CheckAgainstModel(filter, files, model);
  }
  // Clear every key so that no scratch file is left registered.
  for (uint32_t key = 0; key < kKeys; ++key) filter.TwClearAssociatedFiles(key);
  return 0;
}
