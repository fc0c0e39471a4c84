// grainmere extents DISK -o MAP, run as a program.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "scan/extents_scan.h"
#include "platform/host/external_tool.h"
#include "tests/scan/scan_test_tools.h"

namespace grainmere {
namespace scan {
using grainmere_host::RunTool;
namespace {

using test_support::ConvertToVmdk;
using test_support::MakeFileSystem;
using test_support::PseudoRandomBytes;
using test_support::ReadFileBytes;
using test_support::ReadMapFile;
using test_support::ScratchDir;
using test_support::WriteFileBytes;

// Builds one small ext4 disk and a VMDK of it in a scratch folder, then runs the extents command
// on them as a program and checks its exit status, its printed text and the map it leaves. The map
// made from the VMDK is held against ScanDiskExtents called directly on the raw disk, so both
// routes must give the same records. The later steps reuse these images, so the disk must come
// through the refusals unchanged.
TEST(ExtentsCommand, WritesTheMapOrFailsWithOneLine) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch / "tree/sub");
  WriteFileBytes(scratch / "tree/sub/file", PseudoRandomBytes(70000, 5));
  ASSERT_NO_FATAL_FAILURE(
      MakeFileSystem({"ext4", 4096, "", "8M"}, scratch / "tree", scratch / "disk.raw"));
  ASSERT_NO_FATAL_FAILURE(
      ConvertToVmdk(scratch / "disk.raw", scratch / "disk.vmdk", "monolithicSparse"));

  std::string output;
  ASSERT_EQ(RunTool({GM_CLI, "extents", scratch / "disk.vmdk", "-o", scratch / "disk.map"},
                    &output),
            0)
      << output;
  std::vector<DiskExtent> expected;
  std::string error;
  // The yardstick comes from the raw disk, not the VMDK: offsets in the map must be those of the
  // logical disk, wherever the VMDK file keeps the data.
  ASSERT_TRUE(ScanDiskExtents(scratch / "disk.raw", &expected, nullptr, &error)) << error;
  EXPECT_EQ(ReadMapFile(scratch / "disk.map"), expected);
  EXPECT_NE(output.find("VMDK"), std::string::npos) << output;

  // Names are printed with control characters escaped.
  const std::string evil = scratch / "disk\x1b[2J.vmdk";
  std::filesystem::copy_file(scratch / "disk.vmdk", evil);
  ASSERT_EQ(RunTool({GM_CLI, "extents", evil, "-o", evil + ".map"}, &output), 0) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
  // The escape byte comes out as the four characters \x1b, hence the doubled backslash in the
  // literal; the searched name ends in .map because the output names the map too.
  EXPECT_NE(output.find("disk\\x1b[2J.vmdk.map"), std::string::npos) << output;

  // A pipe is no disk: refused at once, not read once a writer comes.
  const std::string pipe = scratch / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer opens it, so the run goes to its own
  // thread, where a hang can be timed out.
  std::future<int> piped = std::async(std::launch::async, [&]() {
    std::string text;
    int status = RunTool({GM_CLI, "extents", pipe, "-o", pipe + ".map"}, &text);
    return status == 1 && text.find("not a disk image file or block device") != std::string::npos
               ? 1
               : status;
  });
  // The wait is bounded because get(), and the future's destructor too, would block for as long as
  // the program does.
  const bool ended = piped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) std::ofstream(pipe, std::ios::binary).put('\0');  // lets it end
  EXPECT_TRUE(ended) << "the scan waited for a writer of the pipe";
  EXPECT_EQ(piped.get(), 1);
  EXPECT_FALSE(std::filesystem::exists(pipe + ".map"));

  // The disk named as its own map, by any path, is refused and kept.
  const std::string disk = ReadFileBytes(scratch / "disk.raw");
  // A hard link is a second name for the same inode, so comparing path strings would miss it; the
  // "./" spelling covers the same for a path that differs only in text.
  std::filesystem::create_hard_link(scratch / "disk.raw", scratch / "linked.raw");
  for (const std::string& map :
       {scratch / "disk.raw", scratch / "./disk.raw", scratch / "linked.raw"}) {
    SCOPED_TRACE(map);
    EXPECT_EQ(RunTool({GM_CLI, "extents", scratch / "disk.raw", "-o", map}, &output), 1);
    EXPECT_EQ(output,
              "grainmere: cannot write extents map " + map + ": it is the disk image itself\n");
    // Opening the output for writing would already have emptied the disk, so the bytes are
    // compared with the copy read beforehand.
    EXPECT_EQ(ReadFileBytes(scratch / "disk.raw"), disk);
  }

  // The system's reasons are said in lower case, as every message is.
  struct {
    std::vector<std::string> args;
    std::string said;
  } unwritable[] = {
      {{GM_CLI, "extents", scratch / "disk.raw", "-o", scratch / "missing/disk.map"},
       "grainmere: cannot write extents map " + (scratch / "missing/disk.map") +
           ": no such file or directory\n"},
      {{GM_CLI, "extents", scratch / "missing.raw", "-o", scratch / "missing.map"},
       "grainmere: cannot open " + (scratch / "missing.raw") + ": no such file or directory\n"},
  };
  for (const auto& c : unwritable) {
    // The whole output is compared, so a second line or a stray progress message fails here too.
    EXPECT_EQ(RunTool(c.args, &output), 1) << c.said;
    EXPECT_EQ(output, c.said);
  }

  // One MiB of zeros opens and reads well but has neither an ext superblock nor an NTFS boot
  // sector, so the message must give both reasons on one line.
  WriteFileBytes(scratch / "zeros", std::string(1 << 20, '\0'));
  EXPECT_EQ(RunTool({GM_CLI, "extents", scratch / "zeros", "-o", scratch / "zeros.map"},
                    &output),
            1);
  EXPECT_EQ(output, "grainmere: " + (scratch / "zeros") +
                        ": no ext2/ext3/ext4 or NTFS file system found (ext2fs_open2: Bad "
                        "magic number in super-block; no NTFS boot sector)\n");
  EXPECT_FALSE(std::filesystem::exists(scratch / "zeros.map"));
}

}  // namespace
}  // namespace scan
}  // namespace grainmere
