// grainmere: backs VMDKs up into a deduplicating store through the filter
// module and restores them.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "jobs/job_settings.h"
#include "system/module_library.h"

namespace {

constexpr const char* kExitStatusHelp =
    "Exit status: 0 success; 1 the job failed (the store is left as it was), or a backup "
    "read a disk that changed meanwhile (its snapshot is kept, marked); 2 unusable "
    "arguments (nothing was done); 130 or 143 a backup or restore stopped by SIGINT or "
    "SIGTERM (nothing of it was committed).";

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
    return std::string("grainmere: ") + e.what() + "\n";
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
