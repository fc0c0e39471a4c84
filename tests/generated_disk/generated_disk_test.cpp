// The generated disks of the scale benchmarks: qemu-img takes each for a
// valid hosted-sparse VMDK whose content is the generator's raw disk, any
// piece reads as the same bytes of the whole, generations differ in whole
// changed grains only, data is as unique and as compressible as asked, and
// a mount presents the same bytes as a written file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_disk/generated_disk.h"

namespace grainmere_bench {
namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kGrain = kGeneratedGrainBytes;
constexpr uint64_t kBlock = kGeneratedBlockBytes;

// A fresh folder under $TMPDIR, removed with all it holds.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                          "/grainmere-generated-disk.XXXXXX";
    if (::mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command line; its exit status (-1 when it did not exit).
int RunShell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Tool() { return GM_GENERATED_DISK_TOOL; }
std::string QemuImg() { return GM_GENERATED_DISK_QEMU_IMG; }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) bytes.clear();
  return bytes;
}

std::unique_ptr<GeneratedDisk> MakeDisk(const GeneratedDiskParams& params) {
  std::unique_ptr<GeneratedDisk> disk;
  std::string error;
  EXPECT_TRUE(GeneratedDisk::Make(params, &disk, &error)) << error;
  return disk;
}

std::vector<uint8_t> Raw(const GeneratedDisk& disk) {
  std::vector<uint8_t> raw(disk.params().capacityBytes);
  disk.ReadRaw(0, raw.data(), raw.size());
  return raw;
}

// The grains in which two raw disks of one size differ.
std::set<uint64_t> DifferingGrains(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::set<uint64_t> grains;
  for (uint64_t g = 0; g * kGrain < a.size(); ++g)
    if (std::memcmp(a.data() + g * kGrain, b.data() + g * kGrain, kGrain) != 0) grains.insert(g);
  return grains;
}

// Disk options of the tool for `params`.
std::string Options(const GeneratedDiskParams& p) {
  return " --capacity " + std::to_string(p.capacityBytes) +
         " --allocated " + std::to_string(p.allocatedFraction) + " --seed " + std::to_string(p.seed) +
         " --generation " + std::to_string(p.generation) + " --changed " +
         std::to_string(p.changedFraction) + " --distinct-blocks " +
         std::to_string(p.distinctBlocks) + " --zeros " + std::to_string(p.zeroFraction);
}

GeneratedDiskParams Params(uint64_t capacity, double allocated) {
  GeneratedDiskParams p;
  p.capacityBytes = capacity;
  p.allocatedFraction = allocated;
  return p;
}

TEST(GeneratedDisk, QemuReadsTheWrittenVmdkAsTheRawDisk) {
  struct Case {
    const char* what;
    GeneratedDiskParams params;
  } cases[] = {
      // 640 grains: the second grain table is partly past the disk's end.
      {"full, a partial last table", Params(40 * kMiB, 1)},
      {"half allocated, three tables", Params(72 * kMiB, 0.5)},
      {"nothing allocated", Params(2 * kMiB, 0)},
      {"repeated, compressible, third generation", [] {
         GeneratedDiskParams p = Params(8 * kMiB, 0.3);
         p.distinctBlocks = 5;
         p.zeroFraction = 0.5;
         p.generation = 2;
         p.changedFraction = 0.2;
         return p;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string vmdk = dir / "d.vmdk", raw = dir / "d.raw";
    ASSERT_EQ(RunShell(Tool() + " write --vmdk " + vmdk + " --raw " + raw + Options(c.params)), 0);
    EXPECT_EQ(RunShell(QemuImg() + " check -f vmdk " + vmdk), 0);
    EXPECT_EQ(RunShell(QemuImg() + " compare -f vmdk -F raw " + vmdk + " " + raw), 0);
    // Each allocated grain has its place in the file, and only those.
    std::unique_ptr<GeneratedDisk> disk = MakeDisk(c.params);
    ASSERT_TRUE(disk);
    EXPECT_EQ(std::filesystem::file_size(vmdk), disk->overheadBytes() + disk->allocatedGrains() * kGrain);
    EXPECT_EQ(ReadFile(raw), Raw(*disk));
  }
}

TEST(GeneratedDisk, AnyPieceReadsAsTheSameBytesOfTheWhole) {
  GeneratedDiskParams p = Params(48 * kMiB, 0.6);
  p.generation = 1;
  p.changedFraction = 0.5;
  std::unique_ptr<GeneratedDisk> disk = MakeDisk(p);
  ASSERT_TRUE(disk);
  std::vector<uint8_t> whole(disk->vmdkBytes() + 4096);
  disk->ReadVmdk(0, whole.data(), whole.size());
  // A second disk of the same parameters gives the same bytes.
  std::vector<uint8_t> again(whole.size());
  MakeDisk(p)->ReadVmdk(0, again.data(), again.size());
  EXPECT_EQ(whole, again);
  const uint64_t overhead = disk->overheadBytes(), end = disk->vmdkBytes();
  struct Piece {
    uint64_t offset;
    size_t size;
  } pieces[] = {
      {0, 1},              {77, 600},             {511, 2},
      {3 * 512 + 5, 4000}, {overhead - 3, 10},     {overhead + 4095, 2},
      {overhead + kGrain - 1, kGrain + 2},        {end - 100, 4096}, {end - 7, 7},
  };
  for (const Piece& piece : pieces) {
    std::vector<uint8_t> got(piece.size);
    disk->ReadVmdk(piece.offset, got.data(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + piece.offset))
        << "offset " << piece.offset << " size " << piece.size;
  }
  std::vector<uint8_t> raw = Raw(*disk);
  std::vector<uint8_t> piece(3 * kBlock + 10);
  disk->ReadRaw(5 * kGrain - kBlock - 5, piece.data(), piece.size());
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), raw.begin() + 5 * kGrain - kBlock - 5));
}

TEST(GeneratedDisk, GenerationsDifferInWholeChangedGrainsOnly) {
  // 1024 grains, 3/4 allocated, a quarter of them changed per generation.
  GeneratedDiskParams p = Params(64 * kMiB, 0.75);
  p.changedFraction = 0.25;
  std::vector<std::vector<uint8_t>> raws;
  for (uint32_t g = 0; g < 3; ++g) {
    p.generation = g;
    raws.push_back(Raw(*MakeDisk(p)));
  }
  const std::set<uint64_t> d01 = DifferingGrains(raws[0], raws[1]);
  const std::set<uint64_t> d12 = DifferingGrains(raws[1], raws[2]);
  const std::set<uint64_t> d02 = DifferingGrains(raws[0], raws[2]);
  // About 1024 * 0.75 * 0.25 = 192 grains each time, a different draw.
  for (const auto* d : {&d01, &d12}) {
    EXPECT_GT(d->size(), 130u);
    EXPECT_LT(d->size(), 260u);
  }
  EXPECT_NE(d01, d12);
  std::set<uint64_t> either = d01;
  either.insert(d12.begin(), d12.end());
  EXPECT_EQ(d02, either);
  for (uint64_t g : d01) {
    const uint8_t* a = raws[0].data() + g * kGrain;
    const uint8_t* b = raws[1].data() + g * kGrain;
    // A changed grain is new in each of its blocks, and was allocated.
    for (uint64_t k = 0; k < kGrain; k += kBlock)
      EXPECT_NE(std::memcmp(a + k, b + k, kBlock), 0) << "grain " << g << " block " << k / kBlock;
    EXPECT_NE(std::count(a, a + kGrain, 0), static_cast<long>(kGrain)) << "grain " << g;
  }
  // No change asked, no change made.
  p.changedFraction = 0;
  p.generation = 2;
  EXPECT_EQ(Raw(*MakeDisk(p)), raws[0]);
}

TEST(GeneratedDisk, DataIsAsUniqueAndAsCompressibleAsAsked) {
  struct Case {
    uint64_t distinctBlocks;
    double zeroFraction;
    size_t expectedDistinct;   // distinct non-zero blocks; 0: every block distinct
    size_t zeroTailBytes;      // zeros at the end of each block
  } cases[] = {{0, 0, 0, 0}, {0, 0.75, 0, 3072}, {8, 0, 8, 0}, {3, 0.5, 3, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE("distinct " + std::to_string(c.distinctBlocks) + " zeros " +
                 std::to_string(c.zeroFraction));
    GeneratedDiskParams p = Params(32 * kMiB, 0.5);
    p.distinctBlocks = c.distinctBlocks;
    p.zeroFraction = c.zeroFraction;
    std::set<std::string> seen;
    size_t blocks = 0;
    std::vector<uint8_t> first;
    // Two generations: a changed grain brings new blocks, not old ones again.
    for (uint32_t g = 0; g < 2; ++g) {
      p.generation = g;
      p.changedFraction = 0.5;
      const std::vector<uint8_t> raw = Raw(*MakeDisk(p));
      for (size_t at = 0; at < raw.size(); at += kBlock) {
        const uint8_t* b = raw.data() + at;
        if (std::count(b, b + kBlock, 0) == static_cast<long>(kBlock)) continue;  // unallocated
        if (g == 1 && std::memcmp(b, first.data() + at, kBlock) == 0) continue;
        ++blocks;
        seen.insert(std::string(b, b + kBlock));
        const uint8_t* tail = b + kBlock - c.zeroTailBytes;
        EXPECT_EQ(std::count(tail, b + kBlock, 0), static_cast<long>(c.zeroTailBytes)) << at;
        // The head is random: few zero bytes in it.
        EXPECT_LT(std::count(b, tail, 0), 64) << at;
      }
      if (g == 0) first = raw;
    }
    if (c.expectedDistinct == 0) {
      EXPECT_EQ(seen.size(), blocks);
    } else {
      EXPECT_EQ(seen.size(), c.expectedDistinct);
    }
  }
}

TEST(GeneratedDisk, BadParametersAreRefused) {
  struct Case {
    const char* what;
    GeneratedDiskParams params;
  } cases[] = {
      {"no capacity", Params(0, 1)},
      {"capacity not a multiple of a grain", Params(kMiB + 512, 1)},
      {"allocated above 1", Params(kMiB, 1.5)},
      {"changed below 0", [] { GeneratedDiskParams p = Params(kMiB, 1); p.changedFraction = -0.1; return p; }()},
      {"a quote in the extent name", [] { GeneratedDiskParams p = Params(kMiB, 1); p.extentName = "a\"b"; return p; }()},
      // 4 TiB allocated: grain sectors past 32 bits.
      {"grains past 32-bit entries", Params(4ull << 40, 1)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<GeneratedDisk> disk;
    std::string error;
    EXPECT_FALSE(GeneratedDisk::Make(c.params, &disk, &error)) << c.what;
    EXPECT_FALSE(disk) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The largest disk whose allocated grains the entries still address.
  std::unique_ptr<GeneratedDisk> disk;
  std::string error;
  EXPECT_TRUE(GeneratedDisk::Make(Params(2ull << 40, 0.99), &disk, &error)) << error;
}

// Why a mount cannot be tried here; empty when it can.
std::string WhyNoMount() {
  if (!GM_GENERATED_DISK_CAN_MOUNT) return "the tool was built without libfuse3 (libfuse3-dev)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable here";
  if (RunShell("command -v fusermount3") != 0) return "fusermount3 not found (fuse3)";
  return "";
}

TEST(GeneratedDisk, AMountPresentsTheSameBytesAsAWrittenFile) {
  const std::string why = WhyNoMount();
  if (!why.empty()) GTEST_SKIP() << "no FUSE mount: " << why;
  Scratch dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string mount = dir / "mnt";
  std::filesystem::create_directory(mount);
  std::filesystem::create_directory(dir / "files");
  // Two grain tables, the second partly past the end.
  GeneratedDiskParams p = Params(40 * kMiB, 0.5);
  p.changedFraction = 0.1;
  const std::string options = Options(p);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string command =
        Tool() + " mount " + mount + " --generations 2 --name d" + options + " >/dev/null 2>&1";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool mounted = false;
  for (int i = 0; i < 100 && !mounted; ++i) {
    mounted = std::filesystem::exists(mount + "/d-g1.vmdk");
    if (!mounted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(mounted);
  if (mounted) {
    for (int g = 0; g < 2; ++g) {
      SCOPED_TRACE("generation " + std::to_string(g));
      const std::string name = "d-g" + std::to_string(g) + ".vmdk";
      GeneratedDiskParams one = p;
      one.generation = static_cast<uint32_t>(g);
      ASSERT_EQ(RunShell(Tool() + " write --vmdk " + dir / ("files/" + name) + " --raw " +
                    dir / ("files/" + name + ".raw") + Options(one)),
                0);
      EXPECT_EQ(ReadFile(mount + "/" + name), ReadFile(dir / ("files/" + name)));
      EXPECT_EQ(RunShell(QemuImg() + " compare -f vmdk -F raw " + mount + "/" + name + " " +
                    dir / ("files/" + name + ".raw")),
                0);
    }
    EXPECT_EQ(RunShell("fusermount3 -u " + mount), 0);
  }
  int status = 0;
  if (!mounted) ::kill(child, SIGTERM);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace grainmere_bench
