// Fuzzes the extents-map reader: arbitrary bytes as the file, looked up at
// rising offsets, every answer checked against a plain model of the lookup
// rules, and the file checked afterwards to hold the same records sorted by
// start with its trailing bytes in place.
//
// Input: u16 L, then L bytes of file content, then u8 flags (bit 0: the
// file is held by another owner during the first lookups, so they must fail
// and a later one load it), then lookup steps of (u8 mode, u32 value) until
// the input ends.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "extents/extents_map_file.h"
#include "fuzz/fuzz_input.h"
#include "platform/exclusive_file.h"
#include "tests/support_scratch_file.h"

namespace grainmere {
namespace {

using fuzzing::FuzzInput;

constexpr uint64_t kUntouchedTag = 0x5EED5EED5EED5EEDull;
constexpr size_t kMaxLookups = 512;

struct Answer {
  uint64_t offset;
  uint64_t tag;
  uint64_t distance;
};

std::vector<ExtentRecord> WholeRecords(const std::vector<uint8_t>& file) {
  std::vector<ExtentRecord> out;
  for (size_t at = 0; at + kExtentRecordSize <= file.size(); at += kExtentRecordSize)
    out.push_back(ReadExtentRecord(file.data() + at));
  return out;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > kNoValue - b ? kNoValue : a + b; }

// The lookup rules without a cursor: for offsets that never fall, the search
// stops at the first record (in file order after sorting, starts of 0 left
// out) that the offset does not lie past, that is offset < start or
// offset < start + length (mod 2^64).
Answer Model(const std::vector<ExtentRecord>& sorted, uint64_t offset) {
  for (const ExtentRecord& r : sorted) {
    if (r.start == 0) continue;
    uint64_t end = r.start + r.length;
    if (offset < r.start) return Answer{offset, kNoValue, r.start - offset};
    if (offset < end) return Answer{offset, r.tag, end - offset};
  }
  return Answer{offset, kNoValue, kNoValue};
}

// Destroyed at exit, which deletes the file.
testing_support::ScratchFile& Scratch() {
  static testing_support::ScratchFile file("fuzz-extents.map");
  return file;
}

}  // namespace
}  // namespace grainmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace grainmere;
  FuzzInput in(data, size);
  std::vector<uint8_t> original = in.Bytes(in.U16());
  const bool heldAtFirst = (in.U8() & 1) != 0;
  GM_FUZZ_CHECK(Scratch().Write(original));
  const std::vector<ExtentRecord> given = WholeRecords(original);

  std::vector<Answer> answers;
  {
    ExtentsMapFile map(Scratch().path());
    if (heldAtFirst) {
      ExclusiveFile holder;
      GM_FUZZ_CHECK(holder.Open(Scratch().path()));
      uint64_t tag = kUntouchedTag;
      GM_FUZZ_CHECK(map.LookupExtent(1, tag) == 0);
      GM_FUZZ_CHECK(tag == kUntouchedTag);
    }
    uint64_t offset = 0;
    for (size_t step = 0; step < kMaxLookups && (step == 0 || !in.empty()); ++step) {
      uint8_t mode = in.U8();
      uint32_t value = in.U32();
      const ExtentRecord* pick = given.empty() ? nullptr : &given[value % given.size()];
      switch (mode % 7) {
        case 0: if (pick) offset = std::max(offset, pick->start); break;
        case 1: if (pick) offset = std::max(offset, pick->start + pick->length); break;
        case 2: if (pick) offset = std::max(offset, pick->start + pick->length - 1); break;
        case 3: offset = SaturatingAdd(offset, value); break;
        case 4: offset = SaturatingAdd(offset, static_cast<uint64_t>(value) << 32); break;
        case 5: break;  // the same offset again
        default: if (mode == 0xFF) offset = kNoValue; break;
      }
      uint64_t tag = kUntouchedTag;
      uint64_t distance = map.LookupExtent(offset, tag);
      answers.push_back(Answer{offset, tag, distance});
    }
  }

  // The reader is gone: the file is free again, whatever happened.
  {
    ExclusiveFile again;
    GM_FUZZ_CHECK(again.Open(Scratch().path()));
  }
  std::vector<uint8_t> after;
  GM_FUZZ_CHECK(Scratch().Read(&after));
  GM_FUZZ_CHECK(after.size() == original.size());

  if (original.empty()) {
    // An empty file never loads: no tag written, distance 0, every time.
    for (const Answer& a : answers) GM_FUZZ_CHECK(a.distance == 0 && a.tag == kUntouchedTag);
    return 0;
  }

  // The same whole records, sorted by start, and the tail untouched.
  const size_t whole = given.size() * kExtentRecordSize;
  GM_FUZZ_CHECK(std::memcmp(after.data() + whole, original.data() + whole, after.size() - whole) == 0);
  std::vector<ExtentRecord> sorted = WholeRecords(after);
  for (size_t i = 1; i < sorted.size(); ++i) GM_FUZZ_CHECK(sorted[i - 1].start <= sorted[i].start);
  auto key = [](const ExtentRecord& r) { return std::make_tuple(r.start, r.length, r.tag); };
  auto byKey = [&](const ExtentRecord& a, const ExtentRecord& b) { return key(a) < key(b); };
  std::vector<ExtentRecord> x = given, y = sorted;
  std::sort(x.begin(), x.end(), byKey);
  std::sort(y.begin(), y.end(), byKey);
  GM_FUZZ_CHECK(std::equal(x.begin(), x.end(), y.begin(), y.end(),
                           [&](const ExtentRecord& a, const ExtentRecord& b) { return key(a) == key(b); }));

  for (const Answer& a : answers) {
    Answer want = Model(sorted, a.offset);
    GM_FUZZ_CHECK(a.distance == want.distance);
    GM_FUZZ_CHECK(a.tag == want.tag);
    GM_FUZZ_CHECK(a.distance != 0);
  }
  return 0;
}
