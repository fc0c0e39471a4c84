// Test helpers around the real tools.
#include "tests/scan/scan_test_tools.h"

#include <libfdisk/libfdisk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "scan/extents_map_writer.h"
#include "platform/host/external_tool.h"

namespace grainmere {
namespace scan {
using grainmere_host::RunTool;
namespace test_support {

namespace fs = std::filesystem;

// Fails without touching data when the range leaves the disk, and a zero-length read at the very
// end succeeds. The length is compared with what remains after offset rather than by adding the
// two, because offset + length could wrap around. With 2048 bytes, offset 2000 leaves 48, so a
// length of 49 is refused.
bool MemoryDisk::ReadAt(uint64_t offset, void* data, size_t length, std::string* error) {
  if (offset > bytes_.size() || length > bytes_.size() - offset) {
    *error = "outside";
    return false;
  }
  std::memcpy(data, bytes_.data() + offset, length);
  return true;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "grainmere-scan-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string, and pattern then holds the
  // real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps remove_all from throwing out of the destructor; a folder that
  // can't be removed is left behind silently.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(const std::string& name) const {
  return path_ + "/" + name;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion returns from this helper only, so the calling test goes on unless it checks
  // for the failure itself.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A missing or unreadable file gives an empty string and no test failure, just as an empty file
// does.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string PseudoRandomBytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  // The + 1 keeps seed 0 from starting at state 0, which the xorshift steps below would never
  // leave. Seed 0 starts at 1, becomes 270369 after one round and gives 33, its low byte, as the
  // first byte. A shorter count gives a prefix of a longer one with the same seed.
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return bytes;
}

void MakeFileSystem(const FileSystemSpec& layout, const std::string& folder,
                    const std::string& image) {
  const char* uuid = "6b1c4f8e-2d3a-4e5f-9a0b-1c2d3e4f5a6b";
  // The UUID and hash seed are both passed because mke2fs would otherwise pick random ones.
  // Options come first; the image and then its size are positional and must stay last.
  std::vector<std::string> argv = {GM_MKE2FS, "-q", "-F", "-t", layout.type,
                                   "-b", std::to_string(layout.blockSize),
                                   "-U", uuid,
                                   "-E", std::string("hash_seed=") + uuid,
                                   "-d", folder};
  if (layout.features[0] != '\0') {
    argv.push_back("-O");
    argv.push_back(layout.features);
  }
  argv.push_back(image);
  argv.push_back(layout.size);
  std::string output;
  ASSERT_EQ(RunTool(argv, &output, {"E2FSPROGS_FAKE_TIME=1700000000"}), 0)
      << "mke2fs failed: " << output;
}

void ModifyWithDebugfs(const std::string& image, const std::string& commands) {
  const std::string commandFile = image + ".debugfs-commands";
  WriteFileBytes(commandFile, commands);
  std::string output;
  ASSERT_EQ(RunTool({GM_DEBUGFS, "-w", "-f", commandFile, image}, &output), 0)
      << output;
  std::remove(commandFile.c_str());
}

namespace {

// A range of physical file-system blocks, first to first + count - 1, not yet in bytes.
struct Run {
  uint64_t first;
  uint64_t count;
};

// The data-block runs in the BLOCKS: or EXTENTS: section of one stat
// output, such as "(0-11):290-301, (IND):302, (12-19):303-310" or
// "(ETB0):1363, (0-3):1330-1333, (10-40[u]):1430-1460".
std::vector<Run> ParseBlockList(const std::string& line) {
  // The groups are the label, the first block and an optional last block. "(0-11):290-301" gives
  // label 0-11 and a run of 12 blocks from 290; an entry without a second number is a run of one
  // block.
  static const std::regex entry(R"(\(([^)]*)\):(\d+)(?:-(\d+))?)");
  std::vector<Run> runs;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), entry);
       it != std::sregex_iterator(); ++it) {
    const std::string label = (*it)[1];
    if (label.empty() || !std::isdigit(static_cast<unsigned char>(label[0]))) {
      continue;  // IND, DIND, TIND, ETBn: blocks of the block map itself
    }
    const uint64_t first = std::stoull((*it)[2]);
    const uint64_t last = (*it)[3].matched ? std::stoull((*it)[3]) : first;
    runs.push_back(Run{first, last - first + 1});
  }
  return runs;
}

}  // namespace

namespace {

// What debugfs's stat says about one path.
struct StatResult {
  uint64_t inode = 0;     // 0 when debugfs found none
  std::vector<Run> runs;  // data blocks, merged where they touch
};

// Runs all the stat commands in one debugfs call and returns the results in the order of paths.
// Failures are recorded with EXPECT because a function that returns a value can't use ASSERT, so
// callers still get whatever could be parsed.
std::vector<StatResult> DebugfsStat(const std::string& image,
                                    const std::vector<std::string>& paths) {
  std::string commands;
  for (const std::string& path : paths) commands += "stat \"" + path + "\"\n";
  const std::string commandFile = image + ".debugfs-stat";
  WriteFileBytes(commandFile, commands);
  std::string output;
  const int status = RunTool({GM_DEBUGFS, "-f", commandFile, image}, &output);
  std::remove(commandFile.c_str());
  EXPECT_EQ(status, 0) << output;

  // Each stat's output follows its echoed command line "debugfs: stat ...".
  std::vector<std::string> sections;
  const std::string marker = "debugfs: stat ";
  // Text before the first marker is skipped. Each section runs up to the next marker, and the last
  // one takes the rest of the output, since npos as a length means to the end.
  for (size_t at = output.find(marker); at != std::string::npos;) {
    const size_t next = output.find(marker, at + marker.size());
    sections.push_back(output.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  EXPECT_EQ(sections.size(), paths.size()) << output;
  static const std::regex inodeLine(R"(Inode: (\d+) )");
  std::vector<StatResult> results;
  for (const std::string& section : sections) {
    StatResult result;
    std::smatch inode;
    // Without an inode line the number stays 0, which the callers take as not found.
    if (std::regex_search(section, inode, inodeLine)) result.inode = std::stoull(inode[1]);
    std::vector<Run> runs;
    std::istringstream lines(section);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
      if (line == "BLOCKS:" || line == "EXTENTS:") {
        inList = true;
      } else if (inList) {
        // The list may span several lines, so runs accumulate until a blank line or the total ends
        // it.
        if (line.empty() || line.rfind("TOTAL:", 0) == 0) break;
        const std::vector<Run> more = ParseBlockList(line);
        runs.insert(runs.end(), more.begin(), more.end());
      }
    }
    // The list follows the file's logical order. The merge below compares only with the last run
    // kept, so it needs physical order.
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.first < b.first; });
    // Runs 290-301 and 303-310 stay apart, as 290 + 12 is 302, not 303; a run starting at 311
    // would join the second, as 303 + 8 is 311.
    for (const Run& run : runs) {
      if (!result.runs.empty() &&
          result.runs.back().first + result.runs.back().count == run.first) {
        result.runs.back().count += run.count;
      } else {
        result.runs.push_back(run);
      }
    }
    results.push_back(result);
  }
  return results;
}

}  // namespace

std::vector<DiskExtent> DebugfsExtents(const std::string& image,
                                       const std::vector<std::string>& paths,
                                       int blockSize, uint64_t diskOffset,
                                       uint64_t tagBase) {
  std::vector<DiskExtent> extents;
  for (const StatResult& result : DebugfsStat(image, paths)) {
    if (result.inode == 0) {
      // Records the failure but keeps going, so the remaining paths still contribute their
      // extents.
      ADD_FAILURE() << "debugfs found no inode for a path of " << image;
      continue;
    }
    for (const Run& run : result.runs) {
      // With 1024-byte blocks and diskOffset 1048576, a run of 12 blocks from 290 becomes 12288
      // bytes at 1345536. Merging happened per path, so touching extents of different paths stay
      // separate, and two paths with one inode give its extents twice.
      extents.push_back(DiskExtent{diskOffset + run.first * blockSize,
                                   run.count * blockSize, tagBase + result.inode});
    }
  }
  // The tag breaks ties, so extents with equal starts still come in a fixed order.
  std::sort(extents.begin(), extents.end(), [](const DiskExtent& a, const DiskExtent& b) {
    return a.start != b.start ? a.start < b.start : a.tag < b.tag;
  });
  return extents;
}

std::vector<uint32_t> DebugfsInodes(const std::string& image,
                                    const std::vector<std::string>& paths) {
  std::vector<uint32_t> inodes;
  for (const StatResult& result : DebugfsStat(image, paths)) {
    inodes.push_back(static_cast<uint32_t>(result.inode));
  }
  return inodes;
}

std::vector<std::string> FileSystemPaths(const std::string& folder) {
  // The iterator doesn't yield the folder itself, and mke2fs creates lost+found on its own, so
  // both are added by hand.
  std::vector<std::string> paths = {"/", "/lost+found"};
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Must come first: the type tests below follow links and would accept a link to a regular
    // file.
    if (entry.is_symlink()) continue;
    if (!entry.is_regular_file() && !entry.is_directory()) continue;
    paths.push_back("/" + fs::relative(entry.path(), folder).string());
  }
  return paths;
}

// The device must be assigned before the label is created, and the label must exist before
// partitions are added. Additions change only the context in memory until fdisk_write_disklabel
// puts them on the disk. List an extended partition before the logical ones inside it.
void WritePartitionTable(const std::string& path, const std::string& label,
                         const std::vector<PartitionSpec>& partitions) {
  fdisk_context* context = fdisk_new_context();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(fdisk_assign_device(context, path.c_str(), 0), 0) << path;
  ASSERT_EQ(fdisk_create_disklabel(context, label.c_str()), 0) << label;
  fdisk_label* table = fdisk_get_label(context, nullptr);
  for (const PartitionSpec& layout : partitions) {
    fdisk_partition* partition = fdisk_new_partition();
    // libfdisk counts partitions from 0, so number 5, the first logical one, is passed as 4.
    fdisk_partition_set_partno(partition, static_cast<size_t>(layout.number - 1));
    fdisk_partition_set_start(partition, layout.startSector);
    fdisk_partition_set_size(partition, layout.sectors);
    // dosType is used only here; for other labels libfdisk chooses its default type.
    if (label == "dos") {
      fdisk_parttype* type = fdisk_label_get_parttype_from_code(table, layout.dosType);
      fdisk_partition_set_type(partition, type);
    }
    EXPECT_EQ(fdisk_add_partition(context, partition, nullptr), 0)
        << "partition " << layout.number;
    fdisk_unref_partition(partition);
  }
  EXPECT_EQ(fdisk_write_disklabel(context), 0);
  EXPECT_EQ(fdisk_deassign_device(context, 0), 0);
  fdisk_unref_context(context);
}

void CopyInto(const std::string& from, const std::string& to, uint64_t offset) {
  const std::string bytes = ReadFileBytes(from);
  // Opening for both reading and writing keeps the existing contents, where output alone would
  // truncate them. It also fails when the target doesn't exist.
  std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot copy " << from << " into " << to;
}

void ConvertToVmdk(const std::string& raw, const std::string& vmdk,
                   const std::string& subformat) {
  std::string output;
  // Naming the source format stops qemu-img from guessing it from the image's contents.
  ASSERT_EQ(RunTool({GM_QEMU_IMG, "convert", "-f", "raw", "-O", "vmdk", "-o",
                     "subformat=" + subformat, raw, vmdk},
                    &output),
            0)
      << output;
}

std::vector<DiskExtent> ReadMapFile(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  EXPECT_EQ(bytes.size() % kExtentRecordBytes, 0u) << path;
  // Reads eight bytes as a little-endian number, starting with the highest at at + 7. Bytes 00 02
  // followed by six zeros give 512. The cast to uint8_t stops bytes of 0x80 and above from being
  // sign-extended into the value.
  auto load = [&](size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return value;
  };
  std::vector<DiskExtent> extents;
  // The bound leaves out an incomplete last record, which the size check above has already
  // reported.
  for (size_t at = 0; at + kExtentRecordBytes <= bytes.size(); at += kExtentRecordBytes) {
    extents.push_back(DiskExtent{load(at), load(at + 8), load(at + 16)});
  }
  return extents;
}

}  // namespace test_support
}  // namespace scan
}  // namespace grainmere
