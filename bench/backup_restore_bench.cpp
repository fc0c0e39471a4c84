// A whole backup and restore of a qemu-made VMDK through the filter over the
// in-memory (recording) inner manager, against the same bytes written and
// read through that inner manager directly: registration, the write-mode
// open, the VMDK in 1 MiB writes, close and clearing; then a read-mode open
// and the whole VMDK read back in 1 MiB reads.
//
// The VMDK is $GRAINMERE_BENCH_VMDK when set; otherwise one is made here
// with qemu-img from a 64 MiB disk holding 40 MiB of data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/module_bench.h"
#include "platform/temp_path.h"
#include "tests/fake_inner_manager.h"

namespace grainmere {
namespace bench {
namespace {

constexpr uint32_t kKey = 2;
constexpr uint32_t kPiece = 1048576;

std::string Narrow(const WideString& s) {
  std::string out;
  for (WideChar c : s) out.push_back(static_cast<char>(c));
  return out;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !bytes->empty();
}

// A 64 MiB raw disk with data in 40 of its 64 MiB, converted by qemu-img.
bool MakeQemuVmdk(std::vector<uint8_t>* bytes) {
  const std::string raw = Narrow(UniqueTempFilePath("bench-disk.raw"));
  const std::string vmdk = Narrow(UniqueTempFilePath("bench-disk.vmdk"));
  {
    std::ofstream out(raw, std::ios::binary);
    std::vector<char> block(kMiB);
    uint64_t x = 88172645463325252ull;
    for (int mib = 0; mib < 64; ++mib) {
      const bool data = mib % 8 < 5;  // five of every eight MiB hold data
      for (char& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = data ? static_cast<char>(x) : 0;
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string command = "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse '" + raw +
                              "' '" + vmdk + "' >/dev/null 2>&1";
  const bool ok = std::system(command.c_str()) == 0 && ReadFileBytes(vmdk, bytes);
  std::remove(raw.c_str());
  std::remove(vmdk.c_str());
  return ok;
}

const std::vector<uint8_t>* TheVmdk() {
  static std::vector<uint8_t>* vmdk = [] {
    auto* bytes = new std::vector<uint8_t>();
    const char* given = std::getenv("GRAINMERE_BENCH_VMDK");
    if (given != nullptr && *given != 0 ? !ReadFileBytes(given, bytes) : !MakeQemuVmdk(bytes))
      bytes->clear();
    return bytes;
  }();
  return vmdk->empty() ? nullptr : vmdk;
}

uint64_t CapacityBytes(const std::vector<uint8_t>& vmdk) {
  uint64_t sectors = 0;
  for (int i = 7; i >= 0; --i) sectors = (sectors << 8) | vmdk[12 + i];
  return sectors * 512;
}

// Writes the VMDK through `m` under `name` and reads it back into `out`;
// false at the first failing call.
bool WriteThenRead(IProtocolManager& m, const WideString& name, const std::vector<uint8_t>& vmdk,
                   std::vector<uint8_t>* out, const std::function<bool()>& beforeRead) {
  uint32_t h = 0;
  if (OpenFile(m, name, 2, &h) != 0) return false;
  for (uint64_t at = 0; at < vmdk.size(); at += kPiece) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, vmdk.size() - at));
    uint32_t count = 0;
    if (m.Write(h, static_cast<uint32_t>(at), 0, n, vmdk.data() + at, &count) != 0) return false;
  }
  if (m.Close(h, 0) != 0 || !beforeRead()) return false;
  if (OpenFile(m, name, 1, &h) != 0) return false;
  for (uint64_t at = 0; at < out->size(); at += kPiece) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, out->size() - at));
    uint32_t count = 0;
    if (m.Read(h, static_cast<uint32_t>(at), 0, n, out->data() + at, &count) != 0 || count != n)
      return false;
  }
  return m.Close(h, 0) == 0;
}

void BM_BackupRestoreThroughFilter(benchmark::State& state) {
  const std::vector<uint8_t>* vmdk = TheVmdk();
  if (vmdk == nullptr) {
    state.SkipWithError("no VMDK (qemu-img missing?)");
    return;
  }
  testing_support::FakeInnerManager inner;
  Grainmere filter(&inner);
  ExtentsMapOnDisk map("bench-backup.map", EvenExtents(CapacityBytes(*vmdk), kMiB));
  const WideString name = testing_support::W("qemu.vmdk");
  std::vector<uint8_t> back(vmdk->size());
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    inner.ClearCalls();
    bool ok = map.Put();
    state.ResumeTiming();
    ok = ok && Register(filter, kKey, name, map) &&
         WriteThenRead(filter, name, *vmdk, &back,
                       [&] { return filter.TwClearAssociatedFiles(kKey) == 0; });
    if (!ok || (!checked && back != *vmdk)) {
      state.SkipWithError("the VMDK did not come back whole");
      break;
    }
    checked = true;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * vmdk->size()));
}
BENCHMARK(BM_BackupRestoreThroughFilter)->Unit(benchmark::kMillisecond);

void BM_BackupRestoreDirect(benchmark::State& state) {
  const std::vector<uint8_t>* vmdk = TheVmdk();
  if (vmdk == nullptr) {
    state.SkipWithError("no VMDK (qemu-img missing?)");
    return;
  }
  testing_support::FakeInnerManager inner;
  const WideString name = testing_support::W("qemu.vmdk");
  std::vector<uint8_t> back(vmdk->size());
  for (auto _ : state) {
    state.PauseTiming();
    inner.ClearCalls();
    state.ResumeTiming();
    if (!WriteThenRead(inner, name, *vmdk, &back, [] { return true; })) {
      state.SkipWithError("the VMDK did not come back whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * vmdk->size()));
}
BENCHMARK(BM_BackupRestoreDirect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
}  // namespace grainmere
