// grainmere: backs VMDKs up into a deduplicating store through the filter
// module and restores them.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "jobs/job_settings.h"
#include "platform/host/module_library.h"

namespace {

constexpr const char* kExitStatusHelp =
    "Exit status: 0 success; 1 the job failed (the store is left as it was); 2 unusable "
    "arguments (nothing was done).";
// Only the jobs that stop cleanly on a signal say how they end then, and
// only backup how it ends after reading a disk that changed meanwhile.
constexpr const char* kBackupExitStatusHelp =
    "Exit status: 0 success; 1 the job failed (the store is left as it was), or the disk "
    "changed while it was read (its snapshot is kept, marked); 2 unusable arguments (nothing "
    "was done); 130 or 143 stopped by SIGINT or SIGTERM (nothing of it was committed).";
constexpr const char* kRestoreExitStatusHelp =
    "Exit status: 0 success; 1 the job failed (the store is left as it was); 2 unusable "
    "arguments (nothing was done); 130 or 143 stopped by SIGINT or SIGTERM (nothing of it "
    "was committed).";

// What `grainmere` alone prints: the subcommands, one short line each, in
// the order a first backup uses them; a subcommand missing from the list
// is shown with its own description.
void PrintUsage(const CLI::App& app) {
  static const struct {
    const char* name;
    const char* line;
  } kLines[] = {
      {"init", "make an empty store"},
      {"extents", "write the extents map of a guest disk's files"},
      {"backup", "back a VMDK up into the store as a new snapshot"},
      {"snapshots", "list the snapshots of the store, or of one name"},
      {"ls", "list the names in the store with their latest size"},
      {"restore", "write a snapshot of a name back out"},
      {"forget", "remove snapshots by id or by retention rules"},
      {"prune", "reclaim the space no snapshot uses"},
      {"check", "check the store (--read-data: every byte)"},
      {"stats", "bytes logical, after dedup and stored, per file and in total"},
      {"version", "print the version of this program and of its module"},
      {"demo", "show what the filter gains on a generated guest"},
  };
  std::printf("usage: grainmere [--store PLACE] COMMAND [ARGS...]\n\ncommands:\n");
  std::vector<const CLI::App*> commands = app.get_subcommands({});
  for (const auto& entry : kLines) {
    for (const CLI::App* command : commands)
      if (command->get_name() == entry.name) std::printf("  %-10s %s\n", entry.name, entry.line);
  }
  for (const CLI::App* command : commands) {
    bool listed = std::any_of(std::begin(kLines), std::end(kLines),
                              [&](const auto& entry) { return command->get_name() == entry.name; });
    if (!listed)
      std::printf("  %-10s %s\n", command->get_name().c_str(),
                  command->get_description().c_str());
  }
  std::printf(
      "\nThe store is --store PLACE, before or after the command, else $%s: a folder,\n"
      "rados:POOL/NAMESPACE (a Ceph pool's namespace) or s3://BUCKET/PREFIX.\n"
      "grainmere COMMAND --help lists a command's options.\n",
      grainmere_host::kStoreVariable);
}

// The command's version, and the module's build when it can be loaded, as
// two lines without the last line feed.
std::string VersionText(const std::string& modulePath) {
  std::string text = std::string("grainmere ") + grainmere_host::kCommandVersion + "\n";
  std::string path = modulePath.empty() ? grainmere_host::DefaultModulePath() : modulePath;
  std::string error;
  void* symbol = grainmere_host::LoadModuleSymbol(path, "GetProtocolFilter", &error);
  if (symbol == nullptr) return text + "module: not loaded (" + error + ")";
  std::string id = grainmere_host::LoadedModuleBuildId(symbol);
  return text + "module: " + grainmere_host::PrintableName(path) + ", build " +
         (id.empty() ? std::string("unknown") : id);
}

void RegisterVersionCommand(CLI::App& app) {
  auto modulePath = std::make_shared<std::string>();
  CLI::App* command =
      app.add_subcommand("version", "print the version of this program and of its module");
  command->add_option("--module", *modulePath, "the filter module to describe");
  command->callback(
      [modulePath]() { std::printf("%s\n", VersionText(*modulePath).c_str()); });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Back VMDKs up into a deduplicating store through the Grainmere filter, "
      "and restore them.",
      "grainmere");
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(kExitStatusHelp);
  app.add_option_function<unsigned>(
         "--log-level", [](const unsigned& level) { grainmere_host::SetJobLogLevel(level); },
         "show store and filter messages up to this level on stderr "
         "(0 none (default), 1 errors, 2 warnings, 6 all); all go to the store's store.log")
      ->check(CLI::Range(0, 6));
  app.set_version_flag("--version", []() { return VersionText(std::string()); },
                       "print the version of this program and of its module");
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    // The parser's own messages begin with a capital ("The following
    // arguments were not expected"); every message of the command is in
    // lower case.
    std::string text = e.what();
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "grainmere: " + text + "\n";
  });

  RegisterInitCommand(app);
  RegisterBackupCommand(app);
  RegisterRestoreCommand(app);
  RegisterLsCommand(app);
  RegisterStatsCommand(app);
  RegisterExtentsCommand(app);
  RegisterDemoCommand(app);
  RegisterSnapshotsCommand(app);
  RegisterForgetCommand(app);
  RegisterPruneCommand(app);
  RegisterCheckCommand(app);
  RegisterVersionCommand(app);
  grainmere_host::AddGlobalStoreOption(app);
  app.get_subcommand("backup")->footer(kBackupExitStatusHelp);
  app.get_subcommand("restore")->footer(kRestoreExitStatusHelp);

  if (argc <= 1) {
    PrintUsage(app);
    std::fflush(stdout);
    return grainmere_host::kExitOk;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A first word that names no subcommand is what went wrong, not that
    // a subcommand is missing.
    std::vector<std::string> rest = app.remaining();
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && app.get_subcommands().empty() &&
        !rest.empty()) {
      const char* what = rest.front().compare(0, 1, "-") == 0 ? "an option" : "a subcommand";
      std::fprintf(stderr, "grainmere: %s is not %s; grainmere --help lists them\n",
                   grainmere_host::PrintableName(rest.front()).c_str(), what);
      return grainmere_host::kExitUsage;
    }
    // Options alone ("grainmere --store DIR"): the subcommand is missing.
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && app.get_subcommands().empty()) {
      std::fprintf(stderr, "grainmere: no subcommand given; grainmere alone lists them\n");
      return grainmere_host::kExitUsage;
    }
    // Help ends well; every unusable argument ends with 2.
    return app.exit(e) == 0 ? grainmere_host::kExitOk : grainmere_host::kExitUsage;
  } catch (const CommandExit& e) {
    // Messages carry names and paths: printed with control characters
    // escaped, like every name.
    if (!e.message.empty())
      std::fprintf(stderr, "grainmere: %s\n", grainmere_host::PrintableName(e.message).c_str());
    return e.code;
  }
  return grainmere_host::kExitOk;
}
