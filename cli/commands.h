// The subcommands of the grainmere program: each registers its options and
// its action on the application. main() calls every one of them.
#ifndef GRAINMERE_CLI_COMMANDS_H_
#define GRAINMERE_CLI_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <string>

// grainmere backup DISK.vmdk --store PLACE ...
void RegisterBackupCommand(CLI::App& app);
// grainmere restore NAME --store PLACE -o OUT
void RegisterRestoreCommand(CLI::App& app);
// grainmere ls --store PLACE
void RegisterLsCommand(CLI::App& app);
// grainmere stats --store PLACE
void RegisterStatsCommand(CLI::App& app);
// grainmere init --store PLACE [--chunker fixed|cdc]
void RegisterInitCommand(CLI::App& app);
// grainmere extents DISK -o MAP
void RegisterExtentsCommand(CLI::App& app);
// grainmere demo
void RegisterDemoCommand(CLI::App& app);
// grainmere snapshots NAME --store PLACE [--json]
void RegisterSnapshotsCommand(CLI::App& app);
// grainmere forget NAME --store PLACE (--snapshot ID | --keep-last N)
void RegisterForgetCommand(CLI::App& app);
// grainmere prune --store PLACE
void RegisterPruneCommand(CLI::App& app);
// grainmere check --store PLACE [--read-data] [--json]
void RegisterCheckCommand(CLI::App& app);

// Thrown by a subcommand's action to end the program with `code` after
// printing `message` (when not empty) as one line on stderr.
struct CommandExit {
  int code;
  std::string message;
};

#endif  // GRAINMERE_CLI_COMMANDS_H_
