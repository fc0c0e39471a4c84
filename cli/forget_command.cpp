// grainmere forget NAME --store DIR (--snapshot ID | --keep-last N): removes
// snapshots from the index; prune then reclaims their space.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "jobs/repository_jobs.h"
#include "store/snapshot_names.h"

namespace {

struct ForgetArgs {
  grainmere_host::ForgetOptions options;
};

void Run(const ForgetArgs& args) {
  using namespace grainmere_host;
  std::vector<int64_t> forgotten;
  std::string error;
  if (!ForgetSnapshotsOf(args.options, &forgotten, &error)) Fail(error);
  // A side file's name stands for its VMDK, whose snapshots they are.
  const std::string name = PrintableName(SnapshotNameOf(args.options.name));
  if (forgotten.empty()) {
    std::printf("forgot no snapshot of %s: it has %llu or fewer\n", name.c_str(),
                static_cast<unsigned long long>(args.options.keepLast));
    return;
  }
  std::string ids;
  for (int64_t id : forgotten) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  std::printf("forgot %zu snapshot%s of %s (%s); grainmere prune reclaims their space\n",
              forgotten.size(), forgotten.size() == 1 ? "" : "s", name.c_str(), ids.c_str());
}

}  // namespace

void RegisterForgetCommand(CLI::App& app) {
  auto args = std::make_shared<ForgetArgs>();
  CLI::App* command = app.add_subcommand(
      "forget", "remove snapshots of a name from the index (prune reclaims the space)");
  command->add_option("name", args->options.name, "the name as ls shows it")->required();
  command->add_option("--store", args->options.storeDir, "the store folder")->required();
  CLI::Option* snapshot =
      command->add_option("--snapshot", args->options.snapshotId, "the snapshot to forget")
          ->check(grainmere_host::CountingFromOne());
  CLI::Option* keep = command
                          ->add_option("--keep-last", args->options.keepLast,
                                       "forget all but the newest N snapshots")
                          ->check(grainmere_host::CountingFromOne());
  snapshot->excludes(keep);
  keep->excludes(snapshot);
  command->callback([args, snapshot, keep]() {
    if (snapshot->count() == 0 && keep->count() == 0)
      throw CLI::ValidationError("forget", "give --snapshot ID or --keep-last N");
    Run(*args);
  });
}
