// The command's --store as a folder, a RADOS namespace or an S3 prefix,
// without a cluster: addresses of no known kind are usage errors before
// anything is done, a folder whose name looks like an address is still a
// folder, an engine that cannot be reached or has no credentials fails
// with one line that holds no secret, every command lists the engines'
// options, and stats says where a folder store is kept.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/host/command_fixture.h"

namespace grainmere_host {
namespace {

namespace fs = std::filesystem;
using test_support::CommandRun;
using test_support::Grainmere;
using test_support::GrainmereWith;

// Every command that takes a store, with the arguments it needs besides.
const std::vector<std::vector<std::string>>& StoreCommands(const std::string& disk) {
  // Built once, on the first call, so the disk of that call stays in the list for the whole
  // process. The help test can pass a bare name because it uses just the first word of each row.
  static const std::vector<std::vector<std::string>> commands = {
      {"init"},  {"backup", disk}, {"restore", "disk.vmdk", "-o", "-"}, {"snapshots"},
      {"ls"},    {"stats"},        {"forget", "disk.vmdk", "--keep-last", "1"},
      {"prune"}, {"check"},
  };
  return commands;
}

// Takes args by value, so the shared list of commands is not changed by the options added here.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// True when `text` is exactly one line.
bool OneLine(const std::string& text) {
  // The first newline must also be the last character. The empty test has to come first: for an
  // empty text size() - 1 wraps round to npos, which is also what find returns, and the comparison
  // would hold.
  return !text.empty() && text.find('\n') == text.size() - 1;
}

class StorePlacesCommandTest : public ::testing::Test {
 protected:
  test_support::ScratchDir dir;
};

TEST_F(StorePlacesCommandTest, AddressesOfNoKnownKindAreUsageErrorsOnEveryCommand) {
  // This disk is never created, so the expected message also shows that the address is judged
  // before the disk is missed.
  const std::string disk = dir / "disk.vmdk";
  // The text expected right after the command's name in the error. "s3:bucket/prefix" lacks the
  // two slashes and so counts as an unknown kind, not as a malformed S3 store.
  const struct {
    const char* place;
    const char* says;
  } cases[] = {
      {"http://host/store", "unknown kind of store http://host/store"},
      {"s3:bucket/prefix", "unknown kind of store s3:bucket/prefix"},
      {"rados:pool", "a RADOS store is rados:POOL/NAMESPACE (no namespace in rados:pool)"},
      {"rados:/ns", "a RADOS store is rados:POOL/NAMESPACE"},
      {"s3://No_Such/x", "an S3 store is s3://BUCKET/PREFIX, the bucket 3 to 63"},
      {"", "the store's place is empty"},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& command : StoreCommands(disk)) {
      CommandRun run = Grainmere(With(command, {"--store", c.place}));
      // Status 2 marks a usage error; an engine that fails later gives 1, as the test further down
      // expects.
      EXPECT_EQ(run.status, 2) << command[0] << " " << c.place << ": " << run.err;
      EXPECT_NE(run.err.find(command[0] + ": " + c.says), std::string::npos)
          << command[0] << " " << c.place << ": " << run.err;
      EXPECT_TRUE(OneLine(run.err)) << run.err;
      // Matters most for restore, which is told to write to standard output with "-o -".
      EXPECT_TRUE(run.out.empty()) << run.out;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing was made";
}

TEST_F(StorePlacesCommandTest, AFolderNamedLikeAnAddressIsAFolderGivenWithItsPath) {
  // Run from the scratch folder, so that ./rados:pool is inside it.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. It is put back right after the two commands
  // and before the first ASSERT, which would leave the function and strand later tests in a
  // scratch folder.
  fs::current_path(dir.path());
  // The leading "./" is what makes this a folder; the bare "rados:pool" is refused as an address
  // in the test above.
  const std::string place = "./rados:pool";
  CommandRun init = Grainmere({"init", "--store", place});
  CommandRun stats = Grainmere({"stats", "--store", place});
  fs::current_path(before);
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "rados:pool/index.sqlite"));
  ASSERT_EQ(stats.status, 0) << stats.err;
  // The place is reported as it was typed, not as an absolute path.
  EXPECT_NE(stats.out.find("\nkept in folder ./rados:pool\n"), std::string::npos) << stats.out;
}

TEST_F(StorePlacesCommandTest, AnEngineThatCannotBeReachedFailsWithOneLineAndNoSecret) {
  const std::string secret = "secret-that-must-not-show-0123456789";
  // A loopback port where no server is expected, so that a connection fails at once and without a
  // network.
  const std::string closedPort = "http://127.0.0.1:1";
  const std::string noConf = dir / "missing.conf";
  // In each row the place must stay the third argument, after the command and --store, because the
  // loop reads it as c.args[2]. The endpoint comes once by AWS_ENDPOINT_URL instead of the option,
  // and the last row shows that an empty access key counts as none.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    const char* says;
  } cases[] = {
      {{"ls", "--store", "rados:pool/ns", "--ceph-conf", noConf},
       {},
       "cannot open the store at rados:pool/ns: read "},
      {{"init", "--store", "rados:pool/ns", "--ceph-conf", noConf},
       {},
       "cannot make a store at rados:pool/ns: read "},
      {{"ls", "--store", "s3://bucket/prefix", "--s3-endpoint", closedPort},
       {"AWS_ACCESS_KEY_ID=key", "AWS_SECRET_ACCESS_KEY=" + secret},
       "cannot open the store at s3://bucket/prefix: "},
      {{"init", "--store", "s3://bucket/prefix"},
       {"AWS_ENDPOINT_URL=" + closedPort, "AWS_ACCESS_KEY_ID=key", "AWS_SECRET_ACCESS_KEY=" + secret},
       "cannot make a store at s3://bucket/prefix: "},
      {{"snapshots", "--store", "s3://bucket/prefix", "--s3-endpoint", closedPort},
       {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=" + secret},
       "cannot open the store at s3://bucket/prefix: no access key (AWS_ACCESS_KEY_ID)"},
  };
  for (const auto& c : cases) {
    ProgramOptions options;
    options.environment = c.environment;
    // Keeps any cache inside the scratch folder, away from the cache of the user who runs the
    // tests.
    options.environment.push_back("XDG_CACHE_HOME=" + dir / "cache");
    CommandRun run = GrainmereWith(c.args, options);
    const std::string what = c.args[0] + " " + c.args[2];
    EXPECT_EQ(run.status, 1) << what << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << what << ": " << run.err;
    EXPECT_TRUE(OneLine(run.err)) << what << ": " << run.err;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << what << ": " << run.err;
    // The first and the last place where the address occurs are the same, so it occurs once. The
    // check for c.says above has already shown that it is there, since each of those texts
    // contains the address.
    EXPECT_EQ(run.err.find(c.args[2]), run.err.rfind(c.args[2])) << "named once: " << run.err;
  }
}

TEST_F(StorePlacesCommandTest, EveryCommandListsTheEngineOptionsAndTheirVariables) {
  // Runs the help of each command by its name alone; no store or disk is needed for that.
  for (const std::vector<std::string>& command : StoreCommands("disk.vmdk")) {
    CommandRun help = Grainmere({command[0], "--help"});
    ASSERT_EQ(help.status, 0) << command[0] << ": " << help.err;
    for (const char* text : {"--store PLACE", "rados:POOL/NAMESPACE", "s3://BUCKET/PREFIX",
                             "--cache DIR", "XDG_CACHE_HOME", "--ceph-conf FILE", "$CEPH_CONF",
                             "--ceph-id NAME", "--s3-endpoint URL", "$AWS_ENDPOINT_URL",
                             "$AWS_ACCESS_KEY_ID", "$AWS_SECRET_ACCESS_KEY", "$AWS_REGION"}) {
      // An EXPECT, so that one run reports all the missing texts of all commands instead of
      // stopping at the first.
      EXPECT_NE(help.out.find(text), std::string::npos) << command[0] << " --help lacks " << text;
    }
  }
}

}  // namespace
}  // namespace grainmere_host
