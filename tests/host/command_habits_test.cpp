// The command as people who know other backup tools run it: the usage of
// `grainmere` alone, the store from GRAINMERE_STORE or before the
// subcommand, every snapshot of the store, forget by retention rules,
// summaries as JSON, one word for one figure, refused names that say why,
// names given back as listings print them, and what a stopped backup
// leaves for prune.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/host/command_fixture.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using test_support::CommandLine;
using test_support::CommandRun;
using test_support::Grainmere;
using test_support::GrainmereWith;
using test_support::Json;
using test_support::JsonReader;
using test_support::QuietLeakOptions;

// Every test gets a scratch folder of its own with a disk of 6 MiB, the least size at which
// MakeDisk puts in its repeated and zero stretches. The store is only a path at first: the test's
// first init or backup creates it, and snapshot ids therefore start at 1 in each test.
class CommandHabitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vmdk = dir / "disk.vmdk";
    map = dir / "disk.map";
    // MakeDisk asserts inside itself, which ends only MakeDisk and not SetUp; GoogleTest then
    // skips the test's body because of the fatal failure.
    test_support::MakeDisk(dir, vmdk, map, 6, 21);
    store = dir / "store";
  }

  // The command with GRAINMERE_STORE set to `storeVariable` (empty: set
  // empty, which counts as not set).
  CommandRun WithStoreVariable(std::vector<std::string> args, const std::string& storeVariable) {
    ProgramOptions options;
    options.environment.push_back("GRAINMERE_STORE=" + storeVariable);
    return GrainmereWith(std::move(args), options);
  }

  // Backs up the fixture's disk under `name`, with `more` put after the usual options. The status
  // is left to the caller to judge, since nothing is asserted here.
  CommandRun BackUp(const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"backup", vmdk,     "--store", store,
                                     "--name", name,     "--extents", map};
    args.insert(args.end(), more.begin(), more.end());
    return Grainmere(args);
  }

  // A parse failure is recorded but the test goes on with whatever was read. Looking up a field
  // that is not there gives a null value, with number 0 and boolean false, while indexing `items`
  // has no such guard and needs the size checked first.
  static Json Parsed(const CommandRun& run) {
    Json json;
    EXPECT_TRUE(JsonReader::Parse(run.out, &json)) << run.out << run.err;
    return json;
  }

  test_support::ScratchDir dir;
  std::string vmdk;
  std::string map;
  std::string store;
};

// The cases fix an order of precedence: the subcommand's own --store wins over one given before
// the subcommand, and either wins over GRAINMERE_STORE.
TEST_F(CommandHabitsTest, UsageAloneAndTheStoreFromTheEnvironmentOrBeforeTheSubcommand) {
  ASSERT_EQ(BackUp("disk.vmdk").status, 0);
  // Given as the place that must lose. Were it chosen, the output could not name disk.vmdk, which
  // only the store backed up to above holds.
  const std::string missing = dir / "no-store-here";
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string storeVariable;
    int status;
    const char* out;  // in stdout
    const char* err;  // in stderr
  } cases[] = {
      {"no arguments: the usage", {}, "", 0, "\n  forget     remove snapshots", ""},
      {"an unknown subcommand", {"frobnicate"}, "", 2, "", "frobnicate is not a subcommand"},
      {"options without a subcommand", {"--store", store}, "", 2, "", "no subcommand given"},
      {"the parser's words in lower case", {"ls", "stray"}, "", 2, "",
       "grainmere: the following argument was not expected: stray"},
      {"no store anywhere", {"ls"}, "", 2, "", "ls: no store given: --store PLACE, or GRAINMERE_STORE"},
      {"the store from the environment", {"ls"}, store, 0, "disk.vmdk", ""},
      {"--store before the subcommand", {"--store", store, "snapshots"}, "", 0, "disk.vmdk", ""},
      {"the subcommand's --store over the one before it",
       {"--store", missing, "ls", "--store", store}, "", 0, "disk.vmdk", ""},
      {"--store over the environment", {"ls", "--store", store}, missing, 0, "disk.vmdk", ""},
      {"--store before the subcommand over the environment",
       {"--store", store, "check"}, missing, 0, "is sound", ""},
      // Only the jobs that stop cleanly on a signal say how they end then.
      {"backup's help", {"backup", "--help"}, "", 0, "130 or 143", ""},
      {"restore's help", {"restore", "--help"}, "", 0, "130 or 143", ""},
  };
  // Only a piece of each stream is looked for, so wording around it may change without touching
  // the table; the exit status must match exactly.
  for (const auto& c : cases) {
    CommandRun run = WithStoreVariable(c.args, c.storeVariable);
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << c.what << ": " << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.what << ": " << run.err;
  }
  // Each name is sought at the start of a line, indented by two spaces and followed by one, so a
  // mention in running text does not count and a short name such as ls is not found inside another
  // word.
  CommandRun usage = Grainmere({});
  for (const char* command : {"init", "extents", "backup", "snapshots", "restore", "forget",
                              "prune", "check", "ls", "stats"})
    EXPECT_NE(usage.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  EXPECT_EQ(Grainmere({"ls", "--help"}).out.find("130"), std::string::npos);
}

// Follows one store through listing, a dry run, a real forget and refused calls. Each stage counts
// on the snapshots the one before it left: three, still three, then two, and two at the end.
TEST_F(CommandHabitsTest, SnapshotsOfTheStoreAndForgetByRetentionRules) {
  ASSERT_EQ(BackUp("disk.vmdk").status, 0);
  // --force makes a second snapshot of a disk that has not changed. Ids are counted over the whole
  // store and not per name, so other.vmdk gets 3.
  ASSERT_EQ(BackUp("disk.vmdk", {"--force"}).status, 0);
  ASSERT_EQ(BackUp("other.vmdk").status, 0);

  // Without a name: every snapshot, each row with its name.
  CommandRun all = Grainmere({"snapshots", "--store", store});
  ASSERT_EQ(all.status, 0) << all.err;
  // Captures the id and the name. Heading lines carry no time and do not match.
  std::regex row(R"( +(\d+)  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ +\d+  (\S+))");
  std::vector<std::string> rows;
  // The iterators point into the command's output, so the run has to stay in a named variable
  // while they are in use.
  for (auto it = std::sregex_iterator(all.out.begin(), all.out.end(), row);
       it != std::sregex_iterator(); ++it)
    rows.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(rows, (std::vector<std::string>{"1 disk.vmdk", "2 disk.vmdk", "3 other.vmdk"}))
      << all.out;
  Json listed = Parsed(Grainmere({"snapshots", "--store", store, "--json"}));
  ASSERT_EQ(listed.items.size(), 3u);
  EXPECT_EQ(listed.items[2]["name"].text, "other.vmdk");

  // A dry run says what goes and what stays, by which rule, and changes
  // nothing.
  CommandRun dry =
      Grainmere({"forget", "disk.vmdk", "--store", store, "--keep-daily", "1", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(std::regex_search(dry.out, std::regex(R"(\n +1  \S+  forget *\n)"))) << dry.out;
  EXPECT_TRUE(std::regex_search(dry.out, std::regex(R"(\n +2  \S+  keep    daily 1\n)")))
      << dry.out;
  EXPECT_NE(dry.out.find("would forget 1 snapshot of disk.vmdk (1) and keep 1; nothing changed"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(Parsed(Grainmere({"snapshots", "--store", store, "--json"})).items.size(), 3u);

  // The rules over every name: each name keeps its newest.
  CommandRun forget =
      Grainmere({"forget", "--all-names", "--keep-last", "1", "--store", store, "--json"});
  ASSERT_EQ(forget.status, 0) << forget.err;
  Json plans = Parsed(forget);
  EXPECT_FALSE(plans["dry_run"].boolean);
  ASSERT_EQ(plans["names"].items.size(), 2u);
  const Json& disk = plans["names"].items[0];
  EXPECT_EQ(disk["name"].text, "disk.vmdk");
  ASSERT_EQ(disk["forgotten"].items.size(), 1u);
  EXPECT_EQ(disk["forgotten"].items[0].number, 1);
  // The plan lists the kept snapshots along with the forgotten ones: item 0 is snapshot 1, which
  // goes, and item 1 is snapshot 2, which stays and names the rule that keeps it.
  EXPECT_EQ(disk["snapshots"].items[1]["reasons"].items[0].text, "last 1");
  EXPECT_TRUE(plans["names"].items[1]["forgotten"].items.empty());
  rows.clear();
  CommandRun left = Grainmere({"snapshots", "--store", store});
  for (auto it = std::sregex_iterator(left.out.begin(), left.out.end(), row);
       it != std::sregex_iterator(); ++it)
    rows.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(rows, (std::vector<std::string>{"2 disk.vmdk", "3 other.vmdk"})) << left.out;

  // Each of these is a usage error with status 2. Snapshot 2 still exists at this point, so a
  // refusal that came too late would show in the count at the end.
  struct {
    std::vector<std::string> args;
    const char* err;
  } refused[] = {
      {{"forget", "disk.vmdk"}, "give --snapshot ID or a rule"},
      {{"forget", "--keep-last", "1"}, "give a name, or --all-names"},
      {{"forget", "disk.vmdk", "--all-names", "--keep-last", "1"}, "excludes"},
      {{"forget", "disk.vmdk", "--snapshot", "2", "--keep-daily", "1"}, "excludes"},
      {{"forget", "disk.vmdk", "--keep-within", "3x"},
       "--keep-within: must be a span such as 7d, 2w or 1y6m (units y, m, w, d, h), not \"3x\""},
      {{"forget", "disk.vmdk", "--keep-weekly", "0"}, "--keep-weekly: must be a whole number"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = c.args;
    // The store is always given, so that no case can be refused for the lack of one instead of the
    // reason under test.
    args.insert(args.end(), {"--store", store});
    CommandRun run = Grainmere(args);
    EXPECT_EQ(run.status, 2) << args[1] << ": " << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  EXPECT_EQ(Parsed(Grainmere({"snapshots", "--store", store, "--json"})).items.size(), 2u);
}

// The same disk is backed up three times into one store, so later figures can be checked against
// earlier ones; the order of the commands matters to the snapshot ids and counts expected.
TEST_F(CommandHabitsTest, SummariesAsJsonInTheWordsStatsUses) {
  // The store is made explicitly and without options, so the values that follow are the defaults.
  Json made = Parsed(Grainmere({"init", "--store", store, "--json"}));
  EXPECT_EQ(made["store"].text, store);
  EXPECT_EQ(made["chunker"].text, "cdc");
  EXPECT_EQ(made["compression"].text, "zstd:3");
  EXPECT_EQ(made["min_segment"].number, 4096);

  CommandRun first = BackUp("disk.vmdk", {"--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  Json report = Parsed(first);
  EXPECT_EQ(report["snapshot"].number, 1);
  // The size is that of the VMDK file, not of the 6 MiB disk inside it. JsonReader keeps every
  // number as a double, hence the cast.
  EXPECT_EQ(report["bytes"].number, static_cast<double>(fs::file_size(vmdk)));
  EXPECT_GT(report["chunks_new"].number, 0);
  EXPECT_GT(report["added_bytes"].number, 0);
  EXPECT_TRUE(report["through_filter"].boolean);
  EXPECT_EQ(report["unchanged_since"].type, Json::Type::kNull);

  // A second reading of the same disk stores nothing new.
  Json again = Parsed(BackUp("disk.vmdk", {"--json", "--force"}));
  EXPECT_EQ(again["chunks_new"].number, 0);
  // Whatever the first backup stored or already found is found now. Had it counted 600 new and 150
  // known, this one would count 0 new and 750 known.
  EXPECT_EQ(again["chunks_known"].number,
            report["chunks_new"].number + report["chunks_known"].number);
  EXPECT_EQ(again["added_bytes"].number, 0);

  Json restored = Parsed(
      Grainmere({"restore", "disk.vmdk", "--store", store, "-o", dir / "out.vmdk", "--json"}));
  // No snapshot was named, so the newest is restored.
  EXPECT_EQ(restored["snapshot"].number, 2);
  EXPECT_EQ(restored["bytes"].number, static_cast<double>(fs::file_size(vmdk)));
  EXPECT_EQ(restored["output"].text, dir / "out.vmdk");

  // The backup's store figure is what stats calls overall, not its dedup.
  Json stats = Parsed(Grainmere({"stats", "--store", store, "--json"}));
  // Only a restore ran between that backup and stats, so both figures describe the same store.
  // Another backup in between would set them apart.
  EXPECT_NEAR(again["store_overall_ratio"].number, stats["total"]["overall_ratio"].number, 0.01);
  // Two snapshots of the same disk alone bring the ratio to about 2; the limit lies a little
  // below.
  EXPECT_GT(stats["total"]["dedup_ratio"].number, 1.9);
  CommandRun text = BackUp("disk.vmdk", {"--force"});
  EXPECT_NE(text.out.find("store overall"), std::string::npos) << text.out;
  // The first "dedup" in the text must be the one that begins "dedup and compression". The word
  // standing alone earlier would give a smaller position and fail.
  EXPECT_EQ(text.out.find("dedup"), text.out.find("dedup and compression")) << text.out;

  CommandRun check = Grainmere({"check", "--store", store});
  // The backup just made for its text output is the third snapshot. Each snapshot counts two
  // files, so forgetting all but one leaves 2, and the message turns to the singular.
  EXPECT_NE(check.out.find("is sound: 3 snapshots, 6 files, "), std::string::npos) << check.out;
  ASSERT_EQ(Grainmere({"forget", "disk.vmdk", "--keep-last", "1", "--store", store}).status, 0);
  check = Grainmere({"check", "--store", store});
  EXPECT_NE(check.out.find("is sound: 1 snapshot, 2 files, "), std::string::npos) << check.out;
}

TEST_F(CommandHabitsTest, RefusedNamesSayWhyAndListedNamesAreTakenBack) {
  const std::string upper = dir / "UPPER.VMDK";
  // The byte 0xFF occurs nowhere in valid UTF-8. The full stop after it ends the hex escape; a hex
  // digit there would be taken into it.
  const std::string badUtf8 = dir / "bad\xff.vmdk";
  // The name holds a tab character followed by "here.vmdk".
  const std::string tab = dir / "tab\there.vmdk";
  // All three have the bytes of the fixture's disk, so the restored copy can be compared with the
  // original at the end.
  for (const std::string& copy : {upper, badUtf8, tab}) fs::copy_file(vmdk, copy);
  // Where --name is absent the name comes from the file itself. The 305 units of the long name are
  // its 300 letters and the 5 characters of ".vmdk".
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {"a folder separator",
       {"backup", vmdk, "--name", "vm/disk.vmdk"},
       "\"vm/disk.vmdk\" cannot be a name in the store: it holds a folder separator (/)"},
      {"too long",
       {"backup", vmdk, "--name", std::string(300, 'x') + ".vmdk"},
       "it is 305 UTF-16 units long, at most 260"},
      {"invalid UTF-8, and --name the way out",
       {"backup", badUtf8},
       "\"bad\\xff.vmdk\" cannot be a name in the store: it is not valid UTF-8; --name gives it "
       "another"},
      {"a suffix in upper case",
       {"backup", upper},
       "must end in .vmdk for the filter to take it: UPPER.VMDK (the suffix is case-sensitive: "
       "--name UPPER.vmdk)"},
      {"a missing extents map",
       {"backup", vmdk, "--extents", dir / "nomap"},
       "cannot read the extents map " + dir / "nomap" + ": no such file"},
      {"an escape that listings never print",
       {"snapshots", "tab\\qhere.vmdk"},
       "is not a name as listings print it"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = c.args;
    // This store does not exist yet. The snapshots case is nevertheless refused for its name, so
    // the name is examined before the store is missed.
    args.insert(args.end(), {"--store", store});
    CommandRun run = Grainmere(args);
    EXPECT_NE(run.status, 0) << c.what;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.what << ": " << run.err;
  }
  // A backup creates a store that is not there, so this holds only as long as names and the
  // extents map are checked before that step.
  EXPECT_FALSE(fs::exists(store + "/index.sqlite")) << "no refused backup made the store";

  // A name with a tab is listed escaped, and given back so.
  ASSERT_EQ(Grainmere({"backup", tab, "--store", store, "--extents", map}).status, 0);
  CommandRun ls = Grainmere({"ls", "--store", store});
  // The doubled backslash stands for one in the output: the listing prints a backslash and a t
  // where the name has its tab. Restore and snapshots are then given exactly those characters.
  EXPECT_NE(ls.out.find("  tab\\there.vmdk\n"), std::string::npos) << ls.out;
  CommandRun restore =
      Grainmere({"restore", "tab\\there.vmdk", "--store", store, "-o", dir / "out.vmdk"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_TRUE(test_support::ReadLocalFile(dir / "out.vmdk") == test_support::ReadLocalFile(vmdk));
  CommandRun snapshots = Grainmere({"snapshots", "tab\\there.vmdk", "--store", store});
  EXPECT_EQ(snapshots.status, 0) << snapshots.err;
}

TEST_F(CommandHabitsTest, AStoppedBackupSaysWhatItLeftForPruneAndCheckCountsIt) {
  // A finished backup comes first, so the store holds a snapshot that check can verify and prune
  // has to keep.
  ASSERT_EQ(BackUp("disk.vmdk").status, 0);
  // A terminal shows progress, so the backup can be paused midway and
  // stopped there; one that was through its last byte proves nothing and
  // is made again, of a disk of other bytes.
  bool caught = false;
  // A run that got too far before it was stopped is given up and the next attempt starts. Each has
  // its own file name and seed, because bytes already stored would be found again and leave
  // nothing unused behind.
  for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
    const std::string big = dir / ("big" + std::to_string(attempt) + ".vmdk");
    // At 128 MiB, written in small pieces on one thread, the backup runs long enough to be stopped
    // partway.
    test_support::MakeDisk(dir, big, dir / "big.map", 128, 22 + attempt);
    ProgramOptions options;
    options.terminal = true;
    options.environment.push_back(QuietLeakOptions());
    RunningProgram backup;
    ASSERT_TRUE(backup.Start(CommandLine({"backup", big, "--store", store, "--write-size", "64K",
                                          "--threads", "1"}),
                             options));
    // Paused once a MiB or more is through (the bar shows "1.2 MiB / "),
    // so that some of its pack data is on disk.
    ASSERT_TRUE(backup.WaitForOutput("MiB / ", 20000)) << backup.out();
    backup.Send(ProgramSignal::kStop);
    // The process is frozen here, so this short wait only picks up what it had already printed. If
    // it had reached its commit, it is let go and waited for; without the continue signal Wait
    // would never return.
    if (backup.WaitForOutput("committing", 100)) {
      backup.Send(ProgramSignal::kContinue);
      backup.Wait();
      continue;
    }
    // An interrupt sent to a stopped process stays pending until it is continued. Sending it
    // before the continue signal keeps the backup from running on to its end in between.
    backup.Send(ProgramSignal::kInterrupt);
    backup.Send(ProgramSignal::kContinue);
    // 130 is 128 plus 2, the number of SIGINT. Any other status means the backup did not end by
    // this interrupt, and the next attempt is made.
    if (backup.Wait() != 130) continue;
    caught = true;
    EXPECT_TRUE(std::regex_search(
        backup.out(), std::regex(R"(stopped \(SIGINT\); what it wrote, up to [0-9.]+ MiB )"
                                 R"(\(\d+ bytes\), stays in the store, used by no snapshot, )"
                                 R"(until grainmere prune)")))
        << backup.out();
  }
  ASSERT_TRUE(caught) << "never caught in the middle in three attempts";

  // Leftover pack data does not make a store unsound: check still succeeds and only reports how
  // much is unused.
  CommandRun check = Grainmere({"check", "--store", store});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(std::regex_search(check.out, std::regex(R"(; packs [0-9.]+ MiB, [0-9.]+ [KM]iB )"
                                                      R"(unused \(.*\), run grainmere prune\n)")))
      << check.out;
  Json report = Parsed(Grainmere({"check", "--store", store, "--json"}));
  // More than 1048576 bytes, in keeping with the wait above for the progress display to reach MiB.
  EXPECT_GT(report["unused_pack_bytes"].number, 1 << 20);
  ASSERT_EQ(Grainmere({"prune", "--store", store}).status, 0);
  // Prune has removed what the stopped backup left, so the same check now reports nothing unused.
  check = Grainmere({"check", "--store", store});
  EXPECT_NE(check.out.find(", none unused\n"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace grainmere_host
