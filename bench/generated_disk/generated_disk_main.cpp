// grainmere_generated_disk: generated VMDKs for tests and benchmarks.
//
//   grainmere_generated_disk write --vmdk FILE [--raw FILE] [DISK OPTIONS]
//   grainmere_generated_disk mount FOLDER [--generations N] [DISK OPTIONS]
//   grainmere_generated_disk info [DISK OPTIONS]
//
// `write` writes the VMDK (and the logical disk as a sparse raw image) to
// files, for disks small enough to keep. `mount` presents NAME-gK.vmdk for
// K = --generation, ... --generation + N - 1 under FOLDER, generated as
// they are read, until `fusermount3 -u FOLDER`. `info` prints the file's
// layout as key=value lines.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/generated_disk/generated_disk.h"
#include "bench/generated_disk/generated_disk_mount.h"

namespace {

using grainmere_bench::GeneratedDisk;
using grainmere_bench::GeneratedDiskParams;
using grainmere_bench::kGeneratedGrainBytes;

// The modification time of every generated file (2026-01-01 00:00 UTC)
// plus its generation, so that each generation is one unchanged file.
constexpr long kGeneratedMtime = 1767225600;

// A size: digits with an optional binary suffix (K, M, G, T). False for
// anything else.
bool ParseSize(const std::string& text, uint64_t* size) {
  size_t used = 0;
  unsigned long long value;
  try {
    value = std::stoull(text, &used);
  } catch (...) {
    return false;
  }
  std::string suffix = text.substr(used);
  int shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (suffix == "T" || suffix == "t") shift = 40;
  else if (!suffix.empty()) return false;
  if (shift > 0 && value > (~0ull >> shift)) return false;
  *size = static_cast<uint64_t>(value) << shift;
  return true;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "grainmere_generated_disk: %s\n", message.c_str());
  return 1;
}

// Writes [0, size) of `read` to `path`, skipping the stretches `skip`
// says are zeros (they stay holes) and ending the file at `size`.
template <typename Read, typename Skip>
bool WriteFile(const std::string& path, uint64_t size, Read read, Skip skip, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> buffer(kGeneratedGrainBytes);
  bool ok = true;
  for (uint64_t at = 0; ok && at < size; at += kGeneratedGrainBytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kGeneratedGrainBytes, size - at));
    // The last piece is always written, so that the file ends at `size`.
    if (skip(at) && at + n < size) continue;
    read(at, buffer.data(), n);
    ok = std::fseek(file, static_cast<long>(at), SEEK_SET) == 0 &&
         std::fwrite(buffer.data(), 1, n, file) == n;
  }
  if (std::fclose(file) != 0) ok = false;
  if (!ok) *error = "cannot write " + path + ": " + std::strerror(errno);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"generated hosted-sparse VMDKs, produced as they are read"};
  app.require_subcommand(1);
  GeneratedDiskParams params;
  std::string capacity = "1G";
  std::string name = "disk";
  auto diskOptions = [&](CLI::App* command) {
    command->add_option("--capacity", capacity, "the disk's size, a multiple of 64K (default 1G)");
    command->add_option("--allocated", params.allocatedFraction,
                        "share of grains allocated, 0 to 1 (default 1)");
    command->add_option("--seed", params.seed, "names the disk's bytes (default 1)");
    command->add_option("--generation", params.generation, "the disk's generation (default 0)");
    command->add_option("--changed", params.changedFraction,
                        "share of grains each generation changes (default 0.01)");
    command->add_option("--distinct-blocks", params.distinctBlocks,
                        "0: every 4 KiB block unique; N: blocks drawn from N (default 0)");
    command->add_option("--zeros", params.zeroFraction,
                        "share of each 4 KiB block that is zeros (default 0)");
  };
  CLI::App* write = app.add_subcommand("write", "write a generated VMDK (and its raw disk) to files");
  std::string vmdkPath, rawPath;
  write->add_option("--vmdk", vmdkPath, "the VMDK to write")->required();
  write->add_option("--raw", rawPath, "the logical disk to write as a sparse raw image");
  diskOptions(write);
  CLI::App* mount = app.add_subcommand("mount", "present generated VMDKs under a folder (FUSE)");
  std::string mountPoint;
  unsigned generations = 1;
  mount->add_option("folder", mountPoint, "an existing, empty folder")->required();
  mount->add_option("--generations", generations, "files NAME-gK.vmdk, one per generation (default 1)");
  mount->add_option("--name", name, "the files' name before -gK.vmdk (default disk)");
  diskOptions(mount);
  CLI::App* info = app.add_subcommand("info", "print a generated VMDK's layout");
  diskOptions(info);
  CLI11_PARSE(app, argc, argv);

  if (!ParseSize(capacity, &params.capacityBytes))
    return Fail("--capacity must be a size such as 64G, not " + capacity);
  std::string error;

  if (write->parsed()) {
    const size_t slash = vmdkPath.find_last_of('/');
    params.extentName = slash == std::string::npos ? vmdkPath : vmdkPath.substr(slash + 1);
    std::unique_ptr<GeneratedDisk> disk;
    if (!GeneratedDisk::Make(params, &disk, &error)) return Fail(error);
    const GeneratedDisk& d = *disk;
    if (!WriteFile(
            vmdkPath, d.vmdkBytes(), [&](uint64_t at, uint8_t* out, size_t n) { d.ReadVmdk(at, out, n); },
            [](uint64_t) { return false; }, &error))
      return Fail(error);
    if (!rawPath.empty() &&
        !WriteFile(
            rawPath, params.capacityBytes,
            [&](uint64_t at, uint8_t* out, size_t n) { d.ReadRaw(at, out, n); },
            [&](uint64_t at) { return !d.GrainAllocated(at / kGeneratedGrainBytes); }, &error))
      return Fail(error);
    return 0;
  }

  if (info->parsed()) {
    std::unique_ptr<GeneratedDisk> disk;
    if (!GeneratedDisk::Make(params, &disk, &error)) return Fail(error);
    std::printf("capacity_bytes=%" PRIu64 "\nvmdk_bytes=%" PRIu64 "\noverhead_bytes=%" PRIu64
                "\ngrains=%" PRIu64 "\nallocated_grains=%" PRIu64 "\n",
                params.capacityBytes, disk->vmdkBytes(), disk->overheadBytes(), disk->grainCount(),
                disk->allocatedGrains());
    return 0;
  }

  if (!grainmere_bench::CanMountGeneratedDisks())
    return Fail("this build cannot mount: it was built without FUSE (install libfuse3-dev and fuse3)");
  if (generations == 0 || name.empty() || name.find('/') != std::string::npos)
    return Fail("--generations must be at least 1 and --name a plain file name");
  std::vector<grainmere_bench::MountedDisk> disks;
  for (unsigned k = 0; k < generations; ++k) {
    GeneratedDiskParams one = params;
    one.generation = params.generation + k;
    one.extentName = name + "-g" + std::to_string(one.generation) + ".vmdk";
    grainmere_bench::MountedDisk mounted;
    mounted.name = one.extentName;
    mounted.mtime = kGeneratedMtime + static_cast<long>(one.generation);
    if (!GeneratedDisk::Make(one, &mounted.disk, &error)) return Fail(error);
    disks.push_back(std::move(mounted));
  }
  const int status = grainmere_bench::MountGeneratedDisks(mountPoint, std::move(disks), &error);
  if (status != 0) return Fail(error);
  return 0;
}
