/*
 * Registers the demo subcommand, whose callback ends with status 2; the callback's shared pointer
 * keeps the bound argument vector alive until parsing.
 */
#include <memory>
#include <string>
#include <vector>

#include "host/cli/commands.h"

void RegisterDemoCommand(CLI::App& app) {
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* command = app.add_subcommand("demo", "show what the filter does for dedup");
  command->add_option("args", *args, "its arguments");
  command->allow_extras();
  command->callback([args]() { throw CommandExit{2, "demo: not available yet"}; });
}
