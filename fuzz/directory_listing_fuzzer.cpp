// Fuzzes the listing merge: arbitrary names, sizes and host bytes in the
// records that the inner manager lists, and an arbitrary inner result; the
// listing that reaches the caller is checked byte for byte against a plain
// model of the merge rules, as is whether the array was replaced.
//
// Input: u8 inner result selector, u32 directory argument, u8 record count,
// then per record a u8 name kind and its name, a u8 size kind and its size,
// and a u8 seed for the host's bytes.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "filter/grainmere.h"
#include "fuzz/fuzz_input.h"
#include "platform/process_heap.h"
#include "tests/support_dropping_inner_manager.h"

namespace grainmere {
namespace {

using fuzzing::FuzzInput;

constexpr size_t kMaxRecords = 96;

// Lists the prepared records as a fresh process-heap array, or no array
// at all when there are none and `nullWhenEmpty` is set.
class ListingInner final : public testing_support::DroppingInnerManager {
 public:
  std::vector<FileInfoRecord> listing;
  uint32_t result = 0;
  bool nullWhenEmpty = false;
  FileInfoRecord* handedOut = nullptr;  // the array given to the filter
  uint32_t directorySeen = 0;

  uint32_t GM_CALL ListDirectory(uint32_t directory, FileInfoRecord** records,
                                 uint32_t* count) override {
    directorySeen = directory;
    handedOut = nullptr;
    if (!(listing.empty() && nullWhenEmpty)) {
      size_t n = listing.empty() ? 1 : listing.size();
      handedOut = static_cast<FileInfoRecord*>(ProcessHeapAllocate(n * sizeof(FileInfoRecord)));
      GM_FUZZ_CHECK(handedOut != nullptr);
      if (!listing.empty()) std::memcpy(handedOut, listing.data(), listing.size() * sizeof(FileInfoRecord));
    }
    *records = handedOut;
    *count = static_cast<uint32_t>(listing.size());
    return result;
  }
};

const char* const kBases[] = {"disk.vmdk", "Disk.vmdk", "a", "a.img", "", "x.hdr", "d"};
const char* const kSuffixes[] = {".hdr", ".img", ".HDR", ".Img", ".iMG", "", ".hd", "hdr", ".img.hdr"};

void SetName(FileInfoRecord* r, const WideString& name) {
  for (size_t i = 0; i < name.size() && i < FileInfoRecord::kNameUnits - 1; ++i) r->SetNameUnit(i, name[i]);
  r->SetNameUnit(name.size() < FileInfoRecord::kNameUnits - 1 ? name.size() : FileInfoRecord::kNameUnits - 1, 0);
}

FileInfoRecord MakeRecord(FuzzInput& in) {
  FileInfoRecord r;
  uint8_t seed = in.U8();
  for (size_t i = 0; i < sizeof(r.bytes); ++i) r.bytes[i] = static_cast<uint8_t>(seed + i * 7);
  WideString name;
  uint8_t kind = in.U8();
  if (kind & 1) {
    for (uint32_t n = in.Below(FileInfoRecord::kNameUnits), i = 0; i < n; ++i) {
      WideChar c = static_cast<WideChar>(in.U16());
      if (c == 0) break;
      name.push_back(c);
    }
  } else {
    for (const char* p = kBases[(kind >> 1) % (sizeof(kBases) / sizeof(kBases[0]))]; *p; ++p) name.push_back(static_cast<WideChar>(*p));
    for (const char* p = kSuffixes[(kind >> 4) % (sizeof(kSuffixes) / sizeof(kSuffixes[0]))]; *p; ++p) name.push_back(static_cast<WideChar>(*p));
  }
  // The name is terminated inside its field; the units after the
  // terminator keep the host's bytes.
  SetName(&r, name);
  switch (in.U8() % 4) {
    case 0: r.SetSize(in.U8()); break;
    case 1: r.SetSize(in.U32()); break;
    case 2: r.SetSize(~static_cast<uint64_t>(0) - in.U8()); break;
    default: r.SetSize(in.U64()); break;
  }
  return r;
}

// Suffix test: longer than the suffix and its last four units equal to it,
// ASCII letters compared without case.
bool EndsIn(const WideString& name, const char* suffix) {
  if (name.size() <= 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    WideChar c = name[name.size() - 4 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<WideChar>(c - 'A' + 'a');
    if (c != static_cast<WideChar>(suffix[i])) return false;
  }
  return true;
}

// The merge: header records lose ".hdr" and take the sizes of the records
// stored under the same base name before them, image records add their
// size to the record stored under theirs and are removed; the first record
// to bring a base name stores it.
std::vector<FileInfoRecord> Merge(std::vector<FileInfoRecord> records, size_t* images) {
  std::map<WideString, size_t> stored;
  std::vector<bool> isImage(records.size(), false);
  *images = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    FileInfoRecord& r = records[i];
    WideString name = r.NameString();
    if (EndsIn(name, ".img")) {
      isImage[i] = true;
      ++*images;
      WideString base = name.substr(0, name.size() - 4);
      auto it = stored.find(base);
      if (it != stored.end()) {
        records[it->second].SetSize(records[it->second].Size() + r.Size());
      } else {
        stored.emplace(base, i);
      }
    } else if (EndsIn(name, ".hdr")) {
      r.SetNameUnit(name.size() - 4, 0);
      WideString base = name.substr(0, name.size() - 4);
      auto it = stored.find(base);
      if (it != stored.end()) {
        r.SetSize(r.Size() + records[it->second].Size());
      } else {
        stored.emplace(base, i);
      }
    }
  }
  if (*images == 0) return records;
  std::vector<FileInfoRecord> kept;
  for (size_t i = 0; i < records.size(); ++i)
    if (!isImage[i]) kept.push_back(records[i]);
  return kept;
}

}  // namespace
}  // namespace grainmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace grainmere;
  FuzzInput in(data, size);
  ListingInner inner;
  const uint32_t results[] = {0, 0, 0, gm_result::kFileNotFound, gm_result::kAccessDenied, 18, 0xFFFFFFFFu};
  uint8_t selector = in.U8();
  inner.result = results[selector % (sizeof(results) / sizeof(results[0]))];
  inner.nullWhenEmpty = (selector & 0x80) != 0;
  const uint32_t directory = in.U32();
  for (size_t n = in.Below(kMaxRecords + 1), i = 0; i < n; ++i) inner.listing.push_back(MakeRecord(in));

  size_t images = 0;
  std::vector<FileInfoRecord> want = Merge(inner.listing, &images);

  Grainmere filter(&inner);
  FileInfoRecord* records = reinterpret_cast<FileInfoRecord*>(static_cast<uintptr_t>(0x1234));
  uint32_t count = 0xDEAD;
  GM_FUZZ_CHECK(filter.ListDirectory(directory, &records, &count) == inner.result);
  GM_FUZZ_CHECK(inner.directorySeen == directory);
  GM_FUZZ_CHECK(count == want.size());
  if (images == 0) {
    GM_FUZZ_CHECK(records == inner.handedOut);  // kept in place
  } else {
    GM_FUZZ_CHECK(records != nullptr && records != inner.handedOut);
  }
  for (size_t i = 0; i < want.size(); ++i)
    GM_FUZZ_CHECK(std::memcmp(records[i].bytes, want[i].bytes, sizeof(want[i].bytes)) == 0);
  ProcessHeapRelease(records);
  return 0;
}
