// grainmere forget NAME --store PLACE (--snapshot ID | --keep-... rules)
// [--all-names] [--dry-run] [--json]: removes snapshots from the index;
// prune then reclaims their space.
#include <cstdio>
#include <memory>

#include "cli/cli_support.h"
#include "cli/json_writer.h"
#include "jobs/job_support.h"
#include "jobs/repository_jobs.h"
#include "store/snapshot_names.h"

namespace {

struct ForgetArgs {
  grainmere_host::ForgetOptions options;
  bool json = false;
};

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

std::vector<int64_t> ForgottenIds(const grainmere_host::ForgetPlan& plan) {
  std::vector<int64_t> ids;
  for (const grainmere_host::RetentionDecision& decision : plan.decisions)
    if (!decision.keep) ids.push_back(decision.id);
  return ids;
}

void PrintJson(const ForgetArgs& args, const std::vector<grainmere_host::ForgetPlan>& plans) {
  using namespace grainmere_host;
  JsonWriter json;
  json.BeginObject();
  json.Key("store");
  json.String(args.options.storeDir.text);
  json.Key("dry_run");
  json.Bool(args.options.dryRun);
  json.Key("names");
  json.BeginArray();
  for (const ForgetPlan& plan : plans) {
    json.BeginObject();
    json.Key("name");
    json.String(plan.name);
    json.Key("snapshots");
    json.BeginArray();
    for (size_t i = 0; i < plan.snapshots.size(); ++i) {
      json.BeginObject();
      json.Key("id");
      json.Number(plan.snapshots[i].id);
      json.Key("time");
      json.String(FormatUtcTime(plan.snapshots[i].time));
      json.Key("size");
      json.Number(plan.snapshots[i].size);
      json.Key("keep");
      json.Bool(plan.decisions[i].keep);
      json.Key("reasons");
      json.BeginArray();
      for (const std::string& reason : plan.decisions[i].reasons) json.String(reason);
      json.EndArray();
      json.EndObject();
    }
    json.EndArray();
    json.Key("forgotten");
    json.BeginArray();
    for (int64_t id : ForgottenIds(plan)) json.Number(id);
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  std::fputs(json.Text().c_str(), stdout);
}

// What a dry run shows: every snapshot with what becomes of it and the
// rules that keep it.
void PrintDecisions(const grainmere_host::ForgetPlan& plan) {
  using namespace grainmere_host;
  std::printf("%s:\n", PrintableName(plan.name).c_str());
  std::printf("%10s  %-20s  %-6s  %s\n", "id", "time (UTC)", "", "kept by");
  for (size_t i = 0; i < plan.snapshots.size(); ++i) {
    const RetentionDecision& decision = plan.decisions[i];
    std::printf("%10lld  %-20s  %-6s  %s\n", static_cast<long long>(plan.snapshots[i].id),
                FormatUtcTime(plan.snapshots[i].time).c_str(),
                decision.keep ? "keep" : "forget", Joined(decision.reasons).c_str());
  }
}

void Run(const ForgetArgs& args) {
  using namespace grainmere_host;
  std::vector<ForgetPlan> plans;
  std::string error;
  if (!ForgetByRules(args.options, &plans, &error)) Fail(error);
  if (args.json) {
    PrintJson(args, plans);
    return;
  }
  if (plans.empty()) std::printf("no snapshots in %s\n", PrintableName(args.options.storeDir.text).c_str());
  for (const ForgetPlan& plan : plans) {
    if (args.options.dryRun) PrintDecisions(plan);
    // A side file's name stands for its VMDK, whose snapshots they are.
    const std::string name = PrintableName(SnapshotNameOf(plan.name));
    std::vector<int64_t> forgotten = ForgottenIds(plan);
    if (forgotten.empty()) {
      std::printf("%s no snapshot of %s: the rules keep all %zu\n",
                  args.options.dryRun ? "would forget" : "forgot", name.c_str(),
                  plan.snapshots.size());
      continue;
    }
    std::string ids;
    for (int64_t id : forgotten) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    const char* plural = forgotten.size() == 1 ? "" : "s";
    if (args.options.dryRun)
      std::printf("would forget %zu snapshot%s of %s (%s) and keep %zu; nothing changed\n",
                  forgotten.size(), plural, name.c_str(), ids.c_str(),
                  plan.snapshots.size() - forgotten.size());
    else
      std::printf("forgot %zu snapshot%s of %s (%s); grainmere prune reclaims their space\n",
                  forgotten.size(), plural, name.c_str(), ids.c_str());
  }
}

}  // namespace

void RegisterForgetCommand(CLI::App& app) {
  auto args = std::make_shared<ForgetArgs>();
  grainmere_host::ForgetOptions& options = args->options;
  CLI::App* command = app.add_subcommand(
      "forget", "remove snapshots of a name from the index (prune reclaims the space)");
  command->footer(
      "A snapshot is kept when any --keep rule keeps it; the newest of each name is always "
      "kept. Days, weeks (from Monday) and months are counted in UTC.");
  CLI::Option* name = command->add_option("name", options.name, "the name as ls shows it")
                           ->transform(grainmere_host::NameAsListed());
  grainmere_host::AddStoreOption(command, &options.storeDir, "the store folder");
  CLI::Option* snapshot =
      command->add_option("--snapshot", options.snapshotId, "the snapshot to forget")
          ->check(grainmere_host::CountingFromOne());
  std::vector<CLI::Option*> rules = {
      command->add_option("--keep-last", options.keepLast, "keep the newest N snapshots"),
      command->add_option("--keep-daily", options.keep.daily,
                          "keep the newest snapshot of each of the last N days that have one"),
      command->add_option("--keep-weekly", options.keep.weekly,
                          "keep the newest snapshot of each of the last N weeks that have one"),
      command->add_option("--keep-monthly", options.keep.monthly,
                          "keep the newest snapshot of each of the last N months that have one"),
  };
  for (CLI::Option* rule : rules) rule->check(grainmere_host::CountingFromOne());
  CLI::Option* within =
      command
          ->add_option_function<std::string>(
              "--keep-within",
              [&options](const std::string& text) {
                std::string error;
                if (!grainmere_host::ParseRetentionSpan(text, &options.keep.within, &error))
                  throw CLI::ValidationError(
                      "--keep-within", error + ", not \"" + grainmere_host::PrintableName(text) + "\"");
                options.keep.withinText = text;
              },
              "keep every snapshot made less than this span before the newest, such as 7d, "
              "2w, 1y6m (units y, m, w, d, h)")
          ->type_name("SPAN");
  rules.push_back(within);
  for (CLI::Option* rule : rules) snapshot->excludes(rule);
  CLI::Option* allNames = command->add_flag(
      "--all-names", options.allNames, "apply the --keep rules to every name of the store");
  allNames->excludes(name);
  allNames->excludes(snapshot);
  command->add_flag("--dry-run", options.dryRun,
                    "show what would be forgotten and what kept, and by which rule; change "
                    "nothing");
  command->add_flag("--json", args->json, "print one JSON document on stdout");
  command->callback([args, name, snapshot, rules, allNames]() {
    bool anyRule = false;
    for (CLI::Option* rule : rules) anyRule = anyRule || rule->count() != 0;
    if (snapshot->count() == 0 && !anyRule)
      throw CLI::ValidationError("forget",
                                 "give --snapshot ID or a rule (--keep-last N, --keep-daily N, "
                                 "--keep-weekly N, --keep-monthly N, --keep-within SPAN)");
    if (name->count() == 0 && allNames->count() == 0)
      throw CLI::ValidationError("forget", "give a name, or --all-names for every name");
    Run(*args);
    grainmere_host::FinishStandardOutput();
  });
}
