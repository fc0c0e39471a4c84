// grainmere: backs VMDKs up into a deduplicating store through the filter
// module and restores them.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "host/backup_job.h"
#include "host/cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app(
      "Back VMDKs up into a deduplicating store through the Grainmere filter, "
      "and restore them.",
      "grainmere");
  // Exactly one command is needed: a run without one is a parse error and ends with 2.
  app.require_subcommand(1);
  // Lets --log-level also stand after the command's name. A subcommand inherits this when it is
  // added, so it is set before the Register calls.
  app.fallthrough();
  app.add_option_function<unsigned>(
         "--log-level", [](const unsigned& level) { grainmere_host::SetJobLogLevel(level); },
         "show store and filter messages up to this level on stderr "
         "(0 none (default), 1 errors, 2 warnings, 6 all); all go to the store's store.log")
      ->check(CLI::Range(0, 6));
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

  // A command's callback runs inside parse, so a CommandExit it throws surfaces here, beside the
  // parse errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end well; every unusable argument ends with 2.
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const CommandExit& e) {
    // An empty message ends the run with the code alone.
    if (!e.message.empty()) std::fprintf(stderr, "grainmere: %s\n", e.message.c_str());
    return e.code;
  }
  return 0;
}
