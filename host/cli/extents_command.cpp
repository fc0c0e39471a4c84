/*
 * Registers the extents subcommand, whose callback ends with status 2 and a message. The options
 * write into a shared ExtentsArgs that the callback also holds, so it outlives this function.
 */
#include <memory>
#include <string>
#include <vector>

#include "host/cli/commands.h"

namespace {

struct ExtentsArgs {
  std::vector<std::string> rest;
  std::string output;
};

}  // namespace

void RegisterExtentsCommand(CLI::App& app) {
  auto args = std::make_shared<ExtentsArgs>();
  CLI::App* command = app.add_subcommand("extents", "write the extents map of a disk");
  command->add_option("disk", args->rest, "the disk");
  command->add_option("-o,--output", args->output, "where to write the map");
  command->allow_extras();
  command->callback([args]() { throw CommandExit{2, "extents: not available yet"}; });
}
