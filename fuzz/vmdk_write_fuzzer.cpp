// Fuzzes the VMDK write path, reads and handle operations on a registered
// name over the in-memory inner manager.
//
// Three kinds of run, chosen by the first byte:
//  - in order: a well-formed sparse VMDK of fuzzed geometry and content is
//    written front to back in chunks of fuzzed sizes, with flushes, reads
//    and SetInfo calls in between, then closed. Every call must succeed,
//    every read must return the VMDK's own bytes, the side files must hold
//    exactly the header region and the rest, the segment ends must obey the
//    minimum segment size, and a read-mode open must read back exactly the
//    VMDK that was written.
//  - arbitrary: arbitrary headers (written at offset 0 any number of times)
//    and arbitrary writes, reads, flushes, SetInfo calls, closes and
//    reopens. Each byte a write takes belongs at its place for the header
//    boundary then in force: below it in the header side file, from it on
//    in the image side file at its offset minus the boundary. After every
//    close the side files must hold every byte that was taken there, except
//    where a refused write (13) may have left some of its own bytes.
//  - faults: as arbitrary, with failures injected into the inner manager,
//    and a client that now and then retries a failed write once. Whenever
//    every write (its last try) and close succeeded, nothing may be
//    missing: a lost byte must come with a failing result.
// In order runs, the client may also copy sparsely, seeking past chunks of
// zeros; the side files must still hold exactly the VMDK.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/grainmere.h"
#include "fuzz/fuzz_input.h"
#include "protocol/forwarding_protocol_manager.h"
#include "platform/setting_store_for_tests.h"
#include "tests/fake_inner_manager.h"
#include "tests/support_registration.h"
#include "tests/support_scratch_file.h"
#include "tests/support_sparse_vmdk.h"

namespace grainmere {
namespace {

using fuzzing::FuzzInput;
using testing_support::FakeInnerManager;

constexpr uint32_t kKey = 7;
constexpr uint32_t kModeRead = 1;
constexpr uint32_t kModeWrite = 2;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kFileLimit = 24 * kMiB;  // no side file grows past this
constexpr size_t kMaxSteps = 64;

// With GM_FUZZ_TRACE set, each step of a run is printed: for reading a
// reproducer.
bool Tracing() {
  static const bool on = std::getenv("GM_FUZZ_TRACE") != nullptr;
  return on;
}

WideString Name() { return testing_support::W("d.vmdk"); }
WideString HeaderName() { return testing_support::W("d.vmdk.hdr"); }
WideString ImageName() { return testing_support::W("d.vmdk.img"); }

// Destroyed at exit, which deletes the file.
testing_support::ScratchFile& ExtentsFile() {
  static testing_support::ScratchFile file("fuzz-vmdk.map");
  return file;
}

// The minimum segment size for new contexts, where the platform keeps it in
// a file (POSIX); the registry of the Windows build is left alone.
void SetMinSegmentSize(uint32_t value) {
  if (testing_support::SettingLivesInRegistry()) return;
  // Destroyed at exit, which deletes the file.
  static testing_support::ScratchFile settings("fuzz-settings.conf");
  static const bool named = [] {
    std::string path;
    for (WideChar c : settings.path()) path.push_back(static_cast<char>(c));
    GM_FUZZ_CHECK(testing_support::SetSettingsFileVariableForTests(path.c_str()));
    return true;
  }();
  (void)named;
  std::string text = "FilterMinSegmentSize = " + std::to_string(value) + "\n";
  GM_FUZZ_CHECK(settings.Write(std::vector<uint8_t>(text.begin(), text.end())));
}

// Extents of the logical disk, from the input; the file never is empty.
void WriteExtentsMap(FuzzInput& in) {
  std::vector<ExtentRecord> records;
  for (uint32_t n = in.Below(13), i = 0; i < n; ++i) {
    ExtentRecord r;
    r.start = static_cast<uint64_t>(in.U16()) * 512;
    r.length = static_cast<uint64_t>(in.U16()) * 64 + 1;
    r.tag = in.U8() % 4;
    records.push_back(r);
  }
  std::vector<uint8_t> bytes = testing_support::ExtentsMapBytes(records);
  if (bytes.empty()) bytes.push_back(0);
  GM_FUZZ_CHECK(ExtentsFile().Write(bytes));
}

// The in-memory inner manager behind a store that has room for kFileLimit
// bytes a file: a write reaching past that fails with 112 (disk full), as a
// host's would, instead of growing the file without bound. Everything else
// is passed to the in-memory manager.
class BoundedInner final : public ForwardingProtocolManager {
 public:
  BoundedInner() : ForwardingProtocolManager(&fake) {}

  // Built after the base, which keeps only its address: nothing is
  // forwarded before construction ends.
  FakeInnerManager fake;

  uint32_t GM_CALL Write(uint32_t h, uint32_t lo, uint32_t hi, uint32_t n, const void* b, uint32_t* c) override {
    const uint64_t offset = (static_cast<uint64_t>(hi) << 32) | lo;
    if (offset > kFileLimit || n > kFileLimit - offset) return kDiskFull;
    return fake.Write(h, lo, hi, n, b, c);
  }

  static constexpr uint32_t kDiskFull = 112;
};

// One filter over one in-memory inner manager, with the name registered.
struct Session {
  BoundedInner bounded;
  FakeInnerManager& inner = bounded.fake;
  Grainmere filter{&bounded};

  Session() {
    std::vector<uint8_t> block = testing_support::AssociatedFileListBlock(Name(), ExtentsFile().path());
    GM_FUZZ_CHECK(filter.TwSetAssociatedFiles(kKey, block.data()) == 0);
    GM_FUZZ_CHECK(filter.NameDataMap.count(Name()) == 1);
  }

  // Opens the VMDK; with `noRecord` the caller passes no FileInfoRecord.
  uint32_t Open(uint32_t mode, uint32_t* handle, FileInfoRecord* record = nullptr,
                bool noRecord = false) {
    *handle = 0;
    FileInfoRecord own;
    if (record == nullptr && !noRecord) record = &own;
    return filter.Create(Name().c_str(), 0x80000000u, 0, 0, 0, mode, 0, 0x12345, nullptr, handle,
                         nullptr, record);
  }
  uint32_t Write(uint32_t h, uint64_t offset, const uint8_t* data, uint32_t n, uint32_t* count) {
    return filter.Write(h, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), n, data,
                        count);
  }
  uint32_t Read(uint32_t h, uint64_t offset, uint8_t* data, uint32_t n, uint32_t* count) {
    return filter.Read(h, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), n, data,
                       count);
  }
  // The header boundary of the open handle, from its context.
  uint64_t Boundary(uint32_t h) {
    auto it = filter.HandleContextMap.find(h);
    GM_FUZZ_CHECK(it != filter.HandleContextMap.end());
    return it->second->HeaderBoundary();
  }
};

uint32_t ChunkSize(FuzzInput& in) {
  switch (in.U8() % 6) {
    case 0: return 512 * (in.U8() + 1u);
    case 1: return 4096;
    case 2: return 65536;
    case 3: return static_cast<uint32_t>(kMiB);
    case 4: return in.U16() + 1u;
    default: return 0;  // up to the header boundary, where there is one
  }
}

// Read-mode opens of the stored VMDK under conditions a backup did not
// leave: the header side file cut short or grown (the boundary is then
// taken from its size), no record given, failures injected into the open,
// and names that must pass through. Whatever happens nothing stays open;
// where the header side file still ends on a sector boundary the joined
// file must read as exactly that file followed by the image side file.
void ReadModeVariants(FuzzInput& in, Session& s, std::vector<uint8_t> hdr,
                      const std::vector<uint8_t>& img) {
  const uint8_t variant = in.U8();
  if (variant & 1) {
    if (in.Bool()) {
      hdr.resize(hdr.empty() ? 0 : in.U32() % hdr.size());
    } else {
      std::vector<uint8_t> more = in.Bytes(in.U16() % 2048);
      hdr.insert(hdr.end(), more.begin(), more.end());
    }
    s.inner.PutFile(HeaderName(), hdr);
  }
  if (variant & 2) {
    static const int kSlots[] = {testing_support::kSlotCreate, testing_support::kSlotQueryInfo,
                                 testing_support::kSlotRead};
    s.inner.FailCall(kSlots[in.Below(3)], in.Bool() ? gm_result::kAccessDenied : 1117, in.Below(3) + 1);
  }
  FileInfoRecord record;
  uint32_t h = 0;
  const uint32_t opened = s.Open(kModeRead, &h, (variant & 4) ? nullptr : &record, (variant & 4) != 0);
  if (opened == 0) {
    GM_FUZZ_CHECK(h != 0);
    std::vector<uint8_t> back, buffer;
    uint32_t failures = 0;
    for (uint64_t at = 0; back.size() <= hdr.size() + img.size();) {
      uint32_t n = ChunkSize(in);
      if (n == 0) n = 65536;
      buffer.assign(n, 0);
      uint32_t got = 0;
      if (s.Read(h, at, buffer.data(), n, &got) != 0) ++failures;
      GM_FUZZ_CHECK(got <= n);
      back.insert(back.end(), buffer.begin(), buffer.begin() + got);
      at += got;
      if (got < n) break;
    }
    const bool whole = (variant & 2) == 0 && hdr.size() % 512 == 0 && hdr.size() >= 512 &&
                       s.filter.HandleContextMap.count(h) != 0;
    if (whole) {
      std::vector<uint8_t> joined = hdr;
      joined.insert(joined.end(), img.begin(), img.end());
      GM_FUZZ_CHECK(failures == 0 && back == joined);
    }
    s.filter.Close(h, 0);
  } else {
    GM_FUZZ_CHECK(s.filter.HandleContextMap.empty());
  }
  s.inner.ClearFaults();

  // Names that are not this VMDK in read mode pass through as any file.
  static const char* const kOthers[] = {"d.VMDK", ".vmdk", "e.vmdk", "d.vmdk.hdr"};
  const WideString other = testing_support::W(kOthers[in.Below(4)]);
  h = 0;
  if (s.filter.Create(other.c_str(), 0, 0, 0, 0, kModeRead, 0, 0, nullptr, &h, nullptr, &record) == 0) {
    GM_FUZZ_CHECK(h != 0 && s.filter.HandleContextMap.count(h) == 0);
    GM_FUZZ_CHECK(s.filter.Close(h, 0) == 0);
  }
  GM_FUZZ_CHECK(s.filter.HandleContextMap.empty());
  GM_FUZZ_CHECK(s.inner.OpenHandleCount() == 0);
}

// ---- in order ------------------------------------------------------------

void InOrderBackup(FuzzInput& in) {
  static const uint32_t kGrainSectors[] = {8, 16, 32, 128};
  static const uint32_t kTableEntries[] = {512, 64, 16};
  testing_support::SparseGeometry geometry;
  geometry.grainSectors = kGrainSectors[in.Below(4)];
  geometry.gtesPerGt = kTableEntries[in.Below(3)];
  const uint64_t grainCount = in.Below(48) + 1;
  geometry.capacitySectors = grainCount * geometry.grainSectors;
  std::vector<uint64_t> stored;
  for (uint64_t g = 0; g < grainCount; g += 8) {
    uint8_t bits = in.U8();
    for (uint64_t b = 0; b < 8 && g + b < grainCount; ++b)
      if (bits & (1u << b)) stored.push_back(g + b);
  }
  const testing_support::SparseVmdkImage image(geometry, stored, in.U32());
  const std::vector<uint8_t> vmdk = image.Bytes();
  const uint64_t boundary = image.overHeadSectors() * 512;

  Session s;
  uint32_t h = 0;
  GM_FUZZ_CHECK(s.Open(kModeWrite, &h) == 0 && h != 0);
  const uint64_t minSegment = s.filter.HandleContextMap.find(h)->second->minSegmentSize;
  // A sparse copy seeks past chunks of zeros; the last is always written.
  const bool sparse = in.Bool();

  std::vector<uint8_t> readBuffer;
  uint64_t pos = 0;
  while (pos < vmdk.size()) {
    uint64_t chunk = ChunkSize(in);
    if (chunk == 0) chunk = pos < boundary ? boundary - pos : 65536;
    if (pos == 0) chunk = std::max<uint64_t>(chunk, 512);  // the header arrives whole
    chunk = std::min<uint64_t>(chunk, vmdk.size() - pos);
    const bool skip = sparse && pos + chunk < vmdk.size() &&
                      std::all_of(vmdk.begin() + static_cast<ptrdiff_t>(pos),
                                  vmdk.begin() + static_cast<ptrdiff_t>(pos + chunk),
                                  [](uint8_t b) { return b == 0; });
    if (!skip) {
      uint32_t count = 0;
      GM_FUZZ_CHECK(s.Write(h, pos, vmdk.data() + pos, static_cast<uint32_t>(chunk), &count) == 0);
      GM_FUZZ_CHECK(count == chunk);
    }
    pos += chunk;
    switch (in.U8() % 6) {
      case 0:
        GM_FUZZ_CHECK(s.filter.Flush(h, 0) == 0);
        break;
      case 1: {  // what a read sees is the VMDK's own bytes, as far as it reaches
        uint64_t at = in.U32() % (pos + 1024);
        uint32_t n = in.U16() + 1u;
        readBuffer.assign(n, 0xEE);
        uint32_t got = 0xFFFFFFFFu;
        GM_FUZZ_CHECK(s.Read(h, at, readBuffer.data(), n, &got) == 0);
        GM_FUZZ_CHECK(got <= n);
        GM_FUZZ_CHECK(got == 0 || at + got <= pos);
        GM_FUZZ_CHECK(got == 0 || std::memcmp(readBuffer.data(), vmdk.data() + at, got) == 0);
        break;
      }
      case 2:
        GM_FUZZ_CHECK(s.filter.SetInfo(h, 1, 2, 3, 4, 5, 6, 7, 8, 9) == 0);
        break;
      default:
        break;
    }
  }
  GM_FUZZ_CHECK((in.Bool() ? s.filter.Release(h) : s.filter.Close(h, 0)) == 0);
  GM_FUZZ_CHECK(s.filter.HandleContextMap.empty());
  GM_FUZZ_CHECK(s.inner.OpenHandleCount() == 0);

  // The side files: the header region, and everything after it.
  const uint64_t split = std::min<uint64_t>(boundary, vmdk.size());
  std::vector<uint8_t> hdr = s.inner.FileBytes(HeaderName());
  std::vector<uint8_t> img = s.inner.FileBytes(ImageName());
  GM_FUZZ_CHECK(hdr.size() == split && std::equal(hdr.begin(), hdr.end(), vmdk.begin()));
  GM_FUZZ_CHECK(img.size() == vmdk.size() - split &&
                std::equal(img.begin(), img.end(), vmdk.begin() + static_cast<ptrdiff_t>(split)));

  // Segment ends rise, lie inside the file, and never make two short
  // segments in a row.
  std::vector<uint64_t> ends = s.inner.SegmentEnds(ImageName());
  uint64_t previousEnd = 0, previousLength = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    GM_FUZZ_CHECK(ends[i] > previousEnd && ends[i] <= img.size());
    uint64_t length = ends[i] - previousEnd;
    GM_FUZZ_CHECK(length >= minSegment || (i > 0 && previousLength >= minSegment));
    previousEnd = ends[i];
    previousLength = length;
  }

  // Clearing the registration deletes the extents map, which the closed
  // handle no longer holds; then the VMDK reads back whole in read mode.
  GM_FUZZ_CHECK(s.filter.TwClearAssociatedFiles(kKey) == 0);
  GM_FUZZ_CHECK(!ExtentsFile().Exists());
  FileInfoRecord record;
  GM_FUZZ_CHECK(s.Open(kModeRead, &h, &record) == 0 && h != 0);
  GM_FUZZ_CHECK(record.Size() == vmdk.size());
  GM_FUZZ_CHECK(record.NameString() == Name());
  std::vector<uint8_t> back;
  for (uint64_t at = 0;;) {
    uint32_t n = ChunkSize(in);
    if (n == 0) n = 65536;
    readBuffer.assign(n, 0);
    uint32_t got = 0;
    GM_FUZZ_CHECK(s.Read(h, at, readBuffer.data(), n, &got) == 0);
    GM_FUZZ_CHECK(got <= n);
    back.insert(back.end(), readBuffer.begin(), readBuffer.begin() + got);
    at += got;
    if (got < n) break;
  }
  GM_FUZZ_CHECK(back == vmdk);
  GM_FUZZ_CHECK(s.filter.Close(h, 0) == 0);

  ReadModeVariants(in, s, hdr, img);
}

// ---- arbitrary and faulty sequences ---------------------------------------

// One side file as the harness expects it: bytes, and which of them are
// known (a refused or failed write may or may not have left its bytes).
struct Expected {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> known;  // 1 where bytes[i] is what the file must hold

  void Put(uint64_t at, const uint8_t* data, size_t n, bool isKnown) {
    if (at + n > bytes.size()) {
      bytes.resize(static_cast<size_t>(at + n), 0);
      known.resize(static_cast<size_t>(at + n), 0);  // no write put anything in a gap
    }
    std::memcpy(bytes.data() + at, data, n);
    std::memset(known.data() + at, isKnown ? 1 : 0, n);
  }
  // Each run of known bytes, found with memchr rather than a loop of
  // instrumented comparisons, must be in `actual`.
  void Check(const std::vector<uint8_t>& actual) const {
    const uint8_t* k = known.data();
    const size_t size = known.size();
    for (size_t i = 0; i < size;) {
      const void* first = std::memchr(k + i, 1, size - i);
      if (first == nullptr) return;
      i = static_cast<size_t>(static_cast<const uint8_t*>(first) - k);
      const void* stop = std::memchr(k + i, 0, size - i);
      size_t run = stop == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(stop) - k);
      GM_FUZZ_CHECK(run <= actual.size());
      GM_FUZZ_CHECK(std::memcmp(actual.data() + i, bytes.data() + i, run - i) == 0);
      i = run;
    }
  }
};

// 256 + 1 MiB + 1 bytes whose value repeats every 256: any write's data is
// one copy out of it.
const std::vector<uint8_t>& Pattern() {
  static const std::vector<uint8_t>* pattern = [] {
    auto* p = new std::vector<uint8_t>(256 + kMiB + 1);
    for (size_t i = 0; i < p->size(); ++i) (*p)[i] = static_cast<uint8_t>(i * 131 + 17);
    return p;
  }();
  return *pattern;
}

void PutLE(uint8_t* at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A header: fuzzed fields in a plausible range, or 512 raw bytes.
std::vector<uint8_t> HeaderBytes(FuzzInput& in) {
  std::vector<uint8_t> h(512, 0);
  if (in.U8() == 0xFF) {
    std::vector<uint8_t> raw = in.Bytes(512);
    std::copy(raw.begin(), raw.end(), h.begin());
    // At most 2^22 sectors of capacity, so at most 2^22 grain-table entries
    // to search: a header claiming billions of entries makes the first
    // failed search read on through every one of them (seconds of work for
    // a single write), which would stall the runs here.
    uint64_t capacity = 0;
    for (int i = 7; i >= 0; --i) capacity = (capacity << 8) | h[12 + i];
    PutLE(&h[12], capacity % ((1u << 22) + 1), 8);
    return h;
  }
  PutLE(&h[0], 0x564D444B, 4);
  PutLE(&h[4], 1, 4);
  PutLE(&h[12], in.U16() * (in.U8() % 64 + 1ull), 8);  // capacity, up to 2 GiB
  PutLE(&h[20], in.U8() % 130, 8);          // grainSize, sometimes 0
  PutLE(&h[44], in.U16() % 1025, 4);        // numGTEsPerGT, sometimes 0
  PutLE(&h[56], in.U8(), 8);                // gdOffset
  PutLE(&h[64], in.U16() % 4097, 8);        // overHead, up to 2 MiB
  return h;
}

void Sequence(FuzzInput& in, bool withFaults) {
  Session s;
  static const int kSlots[] = {testing_support::kSlotCreate,  testing_support::kSlotRead,
                               testing_support::kSlotWrite,   testing_support::kSlotControl,
                               testing_support::kSlotClose,   testing_support::kSlotRelease,
                               testing_support::kSlotFlush,   testing_support::kSlotSetInfo};
  static const uint32_t kFailures[] = {gm_result::kAccessDenied, 32, 112, 1117};
  if (withFaults) {
    for (uint32_t n = in.Below(3) + 1, i = 0; i < n; ++i) {
      int slot = kSlots[in.Below(8)];
      uint32_t failure = kFailures[in.Below(4)];
      unsigned nth = in.Below(8) + 1;
      s.inner.FailCall(slot, failure, nth, in.Bool());
    }
  }

  Expected hdr, img;
  bool somethingFailed = false;  // a write or a close reported a failure
  bool unbounded = false;        // a header put the boundary out of the store's reach
  uint32_t h = 0;
  uint64_t lastEnd = 0;
  std::vector<uint8_t> data, readBuffer;

  auto openHandle = [&] {
    uint32_t r = s.Open(kModeWrite, &h);
    GM_FUZZ_CHECK(withFaults || r == 0);
    if (r != 0) h = 0;
    GM_FUZZ_CHECK(r != 0 || h != 0);
  };
  auto closeHandle = [&](bool release) {
    uint32_t r = release ? s.filter.Release(h) : s.filter.Close(h, 0);
    if (Tracing())
      std::fprintf(stderr, "%s -> %u; header side file %zu bytes, image side file %zu bytes\n",
                   release ? "release" : "close", r, s.inner.FileBytes(HeaderName()).size(),
                   s.inner.FileBytes(ImageName()).size());
    GM_FUZZ_CHECK(withFaults || unbounded || r == 0);
    if (r != 0) somethingFailed = true;
    h = 0;
    GM_FUZZ_CHECK(s.filter.HandleContextMap.empty());
    if (!somethingFailed) {
      hdr.Check(s.inner.FileBytes(HeaderName()));
      img.Check(s.inner.FileBytes(ImageName()));
    }
  };

  openHandle();
  for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
    uint8_t op = in.U8() % 10;
    if (h == 0 && op < 8) {
      openHandle();
      continue;
    }
    if (op < 5) {  // a write
      const uint64_t boundary = s.Boundary(h);
      uint64_t offset = 0;
      switch (in.U8() % 6) {
        case 0: offset = 0; break;
        case 1: offset = lastEnd; break;
        case 2: offset = boundary + in.U16() * 64ull; break;
        case 3: offset = in.U32() % (2 * kMiB); break;
        case 4: offset = boundary > 0 ? boundary - 1 - in.U16() % boundary : 0; break;
        default: offset = boundary + in.U32() % (2 * kMiB); break;
      }
      uint32_t n = ChunkSize(in);
      if (n == 0) n = static_cast<uint32_t>(kMiB) + in.Below(2);
      data.resize(n);
      // Bytes that depend on their offset and the write's seed.
      const size_t shift = static_cast<size_t>((offset + in.U8() * 7u) % 256);
      std::memcpy(data.data(), Pattern().data() + shift, n);
      if (offset == 0) {
        std::vector<uint8_t> header = HeaderBytes(in);
        std::copy(header.begin(), header.begin() + std::min<size_t>(n, header.size()), data.begin());
      }
      // Now and then a write of no bytes and no buffer, as a host may make.
      const bool empty = in.U8() == 0xFE;
      if (empty) n = 0;
      uint32_t count = 0xC0C0C0C0u;
      uint32_t r = s.Write(h, offset, empty ? nullptr : data.data(), n, &count);
      // A retrying client makes a failed write once more; only the last
      // try's result counts for it.
      if (withFaults && r != 0 && r != gm_result::kInvalidData && in.Bool()) {
        if (Tracing()) std::fprintf(stderr, "write failed with %u: retried\n", r);
        count = 0xC0C0C0C0u;
        r = s.Write(h, offset, empty ? nullptr : data.data(), n, &count);
      }
      const uint64_t nowBoundary = s.Boundary(h);  // as this write placed its bytes
      if (Tracing())
        std::fprintf(stderr, "write %llu+%u -> %u (count %u), boundary %llu\n",
                     static_cast<unsigned long long>(offset), n, r, count,
                     static_cast<unsigned long long>(nowBoundary));
      if (nowBoundary > kFileLimit || offset + n > nowBoundary + kFileLimit) {
        // Too far out to keep a model of, and writes there fail for want of
        // room; from here on only the absence of crashes is checked.
        hdr = Expected();
        img = Expected();
        somethingFailed = true;
        unbounded = true;
      }
      if (r == 0) {
        GM_FUZZ_CHECK(count == n);
        lastEnd = offset + n;
      } else {
        GM_FUZZ_CHECK(withFaults || unbounded || r == gm_result::kInvalidData);
        // A refusal (13) without faults stages nothing it reports; any other
        // failure the client is left with may have cost bytes.
        if (r != gm_result::kInvalidData || withFaults) somethingFailed = true;
      }
      if (!somethingFailed) {
        // Below the boundary in the header side file, the rest in the image
        // side file from image offset 0 on.
        uint64_t below = offset < nowBoundary ? std::min<uint64_t>(n, nowBoundary - offset) : 0;
        if (below != 0) hdr.Put(offset, data.data(), static_cast<size_t>(below), r == 0);
        if (below < n)
          img.Put(offset + below - nowBoundary, data.data() + below, static_cast<size_t>(n - below), r == 0);
      }
    } else if (op == 5) {  // a read
      const uint64_t boundary = s.Boundary(h);
      uint64_t offset = in.Bool() ? in.U32() % (2 * kMiB) : boundary + in.U16();
      uint32_t n = ChunkSize(in);
      if (n == 0) n = static_cast<uint32_t>(kMiB) + 1;
      readBuffer.resize(n);
      const bool empty = in.U8() == 0xFE;  // no bytes into no buffer
      if (empty) n = 0;
      uint32_t got = 0xC0C0C0C0u;
      uint32_t r = s.Read(h, offset, empty ? nullptr : readBuffer.data(), n, &got);
      if (Tracing())
        std::fprintf(stderr, "read %llu+%u -> %u (count %u)\n", static_cast<unsigned long long>(offset),
                     n, r, got);
      GM_FUZZ_CHECK(withFaults || r == 0);
      GM_FUZZ_CHECK(got <= n);
    } else if (op == 6) {
      uint32_t r = s.filter.Flush(h, 0);
      GM_FUZZ_CHECK(withFaults || r == 0);
    } else if (op == 7) {
      uint32_t r = s.filter.SetInfo(h, 0, 1, 2, 3, 4, 5, 6, 7, 8);
      GM_FUZZ_CHECK(withFaults || r == 0);
    } else if (h != 0) {
      closeHandle(op == 9);
    }
  }
  if (h != 0) closeHandle(in.Bool());
  GM_FUZZ_CHECK(s.filter.HandleContextMap.empty());
  if (!withFaults) GM_FUZZ_CHECK(s.inner.OpenHandleCount() == 0);
  s.inner.ClearFaults();
  GM_FUZZ_CHECK(s.filter.TwClearAssociatedFiles(kKey) == 0);
}

}  // namespace
}  // namespace grainmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace grainmere;
  FuzzInput in(data, size);
  const uint8_t kind = in.U8();
  static const uint32_t kMinSegments[] = {16384, 0, 512, 65536, 4096};
  SetMinSegmentSize(kMinSegments[in.Below(5)]);
  WriteExtentsMap(in);
  switch (kind % 3) {
    case 0: InOrderBackup(in); break;
    case 1: Sequence(in, false); break;
    default: Sequence(in, true); break;
  }
  return 0;
}
