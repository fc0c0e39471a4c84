// grainmere extents DISK -o MAP: the extents map of the ext2/ext3/ext4 and
// NTFS file systems on a raw disk image or a VMDK, in partitions and linear
// LVM2 logical volumes, for backup --extents.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/cli_support.h"
#include "jobs/job_support.h"
#include "scan/extents_map_writer.h"
#include "scan/extents_scan.h"

namespace {

struct ExtentsArgs {
  std::string disk;
  std::string output;
};

void Run(const ExtentsArgs& args) {
  using grainmere::scan::ExtentsScanSummary;
  ExtentsScanSummary summary;
  std::string error;
  if (!grainmere::scan::WriteExtentsMap(args.disk, args.output, &error, &summary)) {
    grainmere_host::Fail(error);
  }
  const std::string table = summary.partitionTable.empty()
                                ? std::string("no partition table")
                                : summary.partitionTable + " partition table";
  std::printf("%s: %s disk of %s, %s\n", grainmere_host::PrintableName(args.disk).c_str(),
              summary.diskKind.c_str(), grainmere_host::FormatBytes(summary.diskBytes).c_str(),
              table.c_str());
  // Notes can name what the disk's own metadata names (volumes, file
  // systems): escaped like every name.
  for (const std::string& note : summary.notes)
    std::printf("  %s\n", grainmere_host::PrintableName(note).c_str());
  std::printf("  %u file system%s (%u ext, %u NTFS; %u in logical volumes), %llu files and "
              "directories with data, %llu extents\n",
              summary.fileSystems, summary.fileSystems == 1 ? "" : "s",
              summary.fileSystems - summary.ntfsFileSystems, summary.ntfsFileSystems,
              summary.logicalVolumes, static_cast<unsigned long long>(summary.files),
              static_cast<unsigned long long>(summary.records));
  std::printf(
      "  wrote %s (%llu bytes)\n", grainmere_host::PrintableName(args.output).c_str(),
      static_cast<unsigned long long>(summary.records * grainmere::scan::kExtentRecordBytes));
}

}  // namespace

void RegisterExtentsCommand(CLI::App& app) {
  auto args = std::make_shared<ExtentsArgs>();
  CLI::App* command = app.add_subcommand(
      "extents",
      "write the extents map of the ext2/ext3/ext4 and NTFS file systems (in partitions and "
      "linear LVM2 logical volumes) on a raw disk image or a VMDK (one 24-byte record per "
      "extent of each file and directory)");
  command->add_option("disk", args->disk, "the raw disk image or VMDK")->required();
  command->add_option("-o,--output", args->output, "the extents-map file to write")
      ->required();
  command->callback([args]() { Run(*args); });
}
