// The grainmere command where it meets the rest of the system: outputs
// that are pipes, devices, links or the store itself; SIGINT and SIGTERM
// in the middle of a job; failures of the file system said in words; and
// progress on a real terminal and off one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "jobs/job_support.h"
#include "platform/host/child_process.h"
#include "tests/host/command_fixture.h"
#include "tests/host/host_test_support.h"

namespace grainmere_host {
namespace {

using test_support::CommandLine;
using test_support::CommandRun;
using test_support::Grainmere;
using test_support::GrainmereWith;
using test_support::MakeDisk;
using test_support::QuietLeakOptions;
using test_support::ReadLocalFile;
using test_support::ScratchDir;
using test_support::WriteLocalFile;

namespace fs = std::filesystem;

// The files in `folder` whose names start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(entry.path().string());
  }
  return found;
}

// A store holding disk.vmdk, 8 MiB, backed up with its extents map.
class CommandSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDisk(dir, vmdk, mapPath, 8, 7);
    CommandRun backup = Grainmere({"backup", vmdk, "--store", store, "--extents", mapPath});
    ASSERT_EQ(backup.status, 0) << backup.err;
    original = ReadLocalFile(vmdk);
  }

  ScratchDir dir;
  std::string vmdk = dir / "disk.vmdk";
  std::string mapPath = dir / "disk.map";
  std::string store = dir / "store";
  std::vector<uint8_t> original;
};

TEST_F(CommandSafetyTest, OutputsThatAreNotRegularFilesAreWrittenInPlaceOrRefused) {
  std::vector<uint8_t> old = {9, 9, 9};
  WriteLocalFile(dir / "old.vmdk", old);
  fs::permissions(dir / "old.vmdk", fs::perms(0640));
  WriteLocalFile(dir / "target.vmdk", old);
  fs::create_symlink("target.vmdk", dir / "link.vmdk");
  fs::create_symlink(dir / "later.vmdk", dir / "dangling.vmdk");
  fs::create_directory(dir / "folder");
  fs::create_symlink(store + "/packs", dir / "packs-link");
  ASSERT_TRUE(MakeNamedPipe(dir / "pipe"));

  struct {
    const char* what;
    std::string output;
    bool works;
    std::string writtenTo;  // where the bytes must be; empty: nowhere to look
    const char* message;    // on refusal
  } cases[] = {
      {"a regular file is replaced, its mode kept", dir / "old.vmdk", true, dir / "old.vmdk", ""},
      {"a new file", dir / "new.vmdk", true, dir / "new.vmdk", ""},
      {"a link is followed", dir / "link.vmdk", true, dir / "target.vmdk", ""},
      {"a dangling link makes its target", dir / "dangling.vmdk", true, dir / "later.vmdk", ""},
      {"/dev/null", "/dev/null", true, "", ""},
      {"/dev/zero, another character device", "/dev/zero", true, "", ""},
      {"/dev/full, whose writes fail", "/dev/full", false, "", "no space left on device"},
      {"a folder", dir / "folder", false, "", "is a directory"},
      {"a folder named with a slash", dir / "folder/", false, "", "is a directory"},
      {"the store's index", store + "/index.sqlite", false, "", "inside the store"},
      {"a new file in the store", store + "/tmp/x", false, "", "inside the store"},
      {"a pack through a link", dir / "packs-link/00000001.pack", false, "", "inside the store"},
  };
  for (const auto& c : cases) {
    CommandRun run = Grainmere({"restore", "disk.vmdk", "--store", store, "-o", c.output});
    if (!c.works) {
      EXPECT_EQ(run.status, 1) << c.what;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    if (!c.writtenTo.empty()) {
      EXPECT_TRUE(ReadLocalFile(c.writtenTo) == original) << c.what;
    }
  }
  EXPECT_EQ(PathMode(dir / "old.vmdk"), 0640);
  EXPECT_EQ(PathMode(dir / "new.vmdk"), 0600);
  EXPECT_TRUE(fs::is_symlink(dir / "link.vmdk"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.vmdk"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_TRUE(FilesStartingWith(dir.path(), "old.vmdk.partial").empty());
  EXPECT_TRUE(FilesStartingWith(dir.path(), "new.vmdk.partial").empty());
  CommandRun ls = Grainmere({"ls", "--store", store, "--json"});
  EXPECT_EQ(ls.status, 0) << "the store still opens: " << ls.err;

  // Standard output: the file itself, and nothing else there.
  CommandRun toStdout = Grainmere({"restore", "disk.vmdk", "--store", store, "-o", "-"});
  EXPECT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_TRUE(std::vector<uint8_t>(toStdout.out.begin(), toStdout.out.end()) == original);
  EXPECT_NE(toStdout.err.find("to standard output"), std::string::npos) << toStdout.err;

  // A pipe is written front to back and stays a pipe.
  std::vector<uint8_t> piped;
  std::thread reader([&]() {
    std::ifstream pipe(dir / "pipe", std::ios::binary);
    piped.assign(std::istreambuf_iterator<char>(pipe), std::istreambuf_iterator<char>());
  });
  ProgramOptions none;
  RunningProgram restore;
  bool started = restore.Start(
      CommandLine({"restore", "disk.vmdk", "--store", store, "-o", dir / "pipe"}), none);
  int status = started ? restore.Wait() : -1;
  // A restore that never opened the pipe must not leave the reader waiting.
  if (status != 0) std::ofstream(dir / "pipe", std::ios::binary).put('\0');
  reader.join();
  EXPECT_EQ(status, 0) << restore.err();
  EXPECT_TRUE(piped == original) << piped.size();
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

// The store reached through another path than its own, by a bind mount
// of the store or of one of its folders: its files are still refused as an
// output, and the store still opens and restores afterwards.
TEST_F(CommandSafetyTest, TheStoreThroughABindMountIsNoOutput) {
  if (!RunningAsRoot()) GTEST_SKIP() << "bind mounts need root";
  struct Mount {
    std::string at;
    bool mounted = false;
    ~Mount() {
      std::string out, err;
      if (mounted) RunProgram({"/bin/umount", at}, &out, &err);
    }
  } storeMount, packsMount;
  std::string out, err;
  storeMount.at = dir / "bound-store";
  packsMount.at = dir / "bound-packs";
  fs::create_directories(storeMount.at);
  fs::create_directories(packsMount.at);
  storeMount.mounted =
      RunProgram({"/bin/mount", "--bind", store, storeMount.at}, &out, &err) == 0;
  if (!storeMount.mounted) GTEST_SKIP() << "cannot bind-mount here: " << err;
  packsMount.mounted =
      RunProgram({"/bin/mount", "--bind", store + "/packs", packsMount.at}, &out, &err) == 0;
  ASSERT_TRUE(packsMount.mounted) << err;

  const std::string outputs[] = {
      storeMount.at + "/index.sqlite",
      storeMount.at + "/tmp/new.vmdk",
      packsMount.at + "/00000001.pack",
      packsMount.at + "/new.vmdk",
  };
  for (const std::string& output : outputs) {
    CommandRun run = Grainmere({"restore", "disk.vmdk", "--store", store, "-o", output});
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(run.err.find("inside the store"), std::string::npos) << output << ": " << run.err;
  }
  CommandRun again = Grainmere({"restore", "disk.vmdk", "--store", store, "-o", dir / "out.vmdk"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(ReadLocalFile(dir / "out.vmdk") == original);
  EXPECT_FALSE(fs::exists(store + "/tmp/new.vmdk"));
}

TEST(CommandInputTest, ABackupOfAPipeIsRefusedWithoutWaitingForAWriter) {
  ScratchDir dir;
  ASSERT_TRUE(MakeNamedPipe(dir / "pipe.vmdk"));
  ProgramOptions options;
  options.environment.push_back(QuietLeakOptions());
  RunningProgram backup;
  ASSERT_TRUE(
      backup.Start(CommandLine({"backup", dir / "pipe.vmdk", "--store", dir / "store"}), options));
  // Opening the pipe would wait for a writer that never comes.
  ASSERT_TRUE(backup.WaitForOutput("is not a regular file", 20000)) << backup.err();
  EXPECT_EQ(backup.Wait(), 1);
  EXPECT_FALSE(fs::exists(dir / "store"));
}

// Starts `args` on a terminal and waits until its progress bar shows; then
// stops it, so that what follows happens in the middle of the job.
bool StartAndPauseMidway(RunningProgram* program, const std::vector<std::string>& args) {
  ProgramOptions options;
  options.terminal = true;
  options.environment.push_back(QuietLeakOptions());
  if (!program->Start(CommandLine(args), options)) return false;
  if (!program->WaitForOutput("%", 20000)) return false;
  program->Send(ProgramSignal::kStop);
  return true;
}

TEST(CommandSignalTest, SigintAndSigtermEndJobsCleanly) {
  ScratchDir dir;
  std::string vmdk = dir / "big.vmdk";
  std::string store = dir / "store";
  MakeDisk(dir, vmdk, dir / "big.map", 32, 3);
  CommandRun first = Grainmere({"backup", vmdk, "--store", store, "--extents", dir / "big.map"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<uint8_t> original = ReadLocalFile(vmdk);

  // Each backup writes a name of its own, new-<attempt>.vmdk.
  auto backupArgs = [&](int attempt) {
    return std::vector<std::string>{"backup",        vmdk,
                                    "--store",       store,
                                    "--name",        "new-" + std::to_string(attempt) + ".vmdk",
                                    "--write-size", "64K"};
  };
  auto restoreArgs = [&](int) {
    return std::vector<std::string>{"restore", "big.vmdk", "--store", store, "-o", dir / "out.vmdk"};
  };
  struct {
    const char* what;
    std::function<std::vector<std::string>(int attempt)> args;
    const char* afterLastByte;  // what the job prints once every byte is through
    std::vector<ProgramSignal> signals;
    int status;
  } cases[] = {
      {"backup, SIGINT", backupArgs, "committing", {ProgramSignal::kInterrupt}, 130},
      {"restore, SIGTERM", restoreArgs, "writing it to disk", {ProgramSignal::kTerminate}, 143},
      // The second signal ends the process at once.
      {"restore, SIGINT and SIGTERM",
       restoreArgs,
       "writing it to disk",
       {ProgramSignal::kInterrupt, ProgramSignal::kTerminate},
       0},
  };
  for (const auto& c : cases) {
    // A job that got through its last byte before it was paused cannot be
    // stopped any more: that attempt proves nothing and is made again.
    bool caught = false;
    for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
      RunningProgram program;
      std::vector<std::string> args = c.args(attempt);
      ASSERT_TRUE(StartAndPauseMidway(&program, args)) << c.what << ": " << program.out();
      if (program.WaitForOutput(c.afterLastByte, 100)) {
        program.Send(ProgramSignal::kContinue);
        program.Wait();
        fs::remove(dir / "out.vmdk");
        continue;
      }
      if (args[0] == "restore") {
        EXPECT_EQ(FilesStartingWith(dir.path(), "out.vmdk.partial-").size(), 1u) << c.what;
      }
      for (ProgramSignal signal : c.signals) program.Send(signal);
      program.Send(ProgramSignal::kContinue);
      int status = program.Wait();
      if (status == 0) {
        fs::remove(dir / "out.vmdk");
        continue;
      }
      caught = true;
      if (c.signals.size() == 1) {
        EXPECT_EQ(status, c.status) << c.what << ": " << program.out();
        EXPECT_NE(program.out().find("stopped ("), std::string::npos) << c.what << program.out();
      } else {
        // Either may be handled first; the other ends the process at
        // once, before the job could say it stopped.
        EXPECT_TRUE(status == 130 || status == 143) << c.what << ": " << status;
        EXPECT_EQ(program.out().find("stopped ("), std::string::npos) << c.what << program.out();
      }
      EXPECT_TRUE(FilesStartingWith(dir.path(), "out.vmdk").empty()) << c.what;
      EXPECT_TRUE(fs::is_empty(store + "/tmp")) << c.what << ": the private map copy is gone";
      if (args[0] == "backup") {
        CommandRun ls = Grainmere({"ls", "--store", store, "--no-filter"});
        EXPECT_EQ(ls.out.find(args[5]), std::string::npos) << c.what << ": nothing committed";
      }
    }
    EXPECT_TRUE(caught) << c.what << ": never caught in the middle in three attempts";
  }
  // What the stopped backup appended waits for a prune; the store works.
  CommandRun again = Grainmere({"restore", "big.vmdk", "--store", store, "-o", dir / "out.vmdk"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(ReadLocalFile(dir / "out.vmdk") == original);
}

// Every job that loads the filter hands it the store's minimum segment
// size, and leaves nothing in the temporary folder, not even when it is
// killed midway: the setting reaches the filter (a store of a larger
// minimum gets fewer segment ends), and $TMPDIR is empty afterwards.
TEST(CommandTempFilesTest, JobsHandTheSettingOnAndLeaveNothingInTheTemporaryFolder) {
  if (std::getenv("GRAINMERE_SETTINGS") != nullptr || fs::exists("/etc/grainmere/settings.conf"))
    GTEST_SKIP() << "the module's settings are chosen here already";
  ScratchDir dir;
  const std::string vmdk = dir / "big.vmdk";
  MakeDisk(dir, vmdk, dir / "big.map", 32, 5);
  const std::string tmp = dir / "tmp";
  fs::create_directories(tmp);
  ProgramOptions options;
  options.environment = {QuietLeakOptions(), "TMPDIR=" + tmp};

  // Whole backups into stores of two minimum segment sizes.
  struct {
    const char* minSegment;
    unsigned long long segmentEnds = 0;
  } stores[] = {{"4096"}, {"8388608"}};
  for (auto& s : stores) {
    const std::string store = dir / (std::string("store-") + s.minSegment);
    ASSERT_EQ(Grainmere({"init", "--store", store, "--min-segment", s.minSegment}).status, 0);
    CommandRun run = GrainmereWith(
        {"backup", vmdk, "--store", store, "--extents", dir / "big.map", "--write-size", "64K"},
        options);
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t at = run.out.find("segment ends");
    ASSERT_NE(at, std::string::npos) << run.out;
    s.segmentEnds = std::strtoull(run.out.c_str() + at + 12, nullptr, 10);
    EXPECT_TRUE(fs::is_empty(tmp)) << s.minSegment;
  }
  EXPECT_GT(stores[0].segmentEnds, 0u);
  EXPECT_LT(stores[1].segmentEnds, stores[0].segmentEnds);

  // Jobs killed while they run.
  const std::string store = dir / "store-4096";
  const std::vector<std::string> jobs[] = {
      {"backup", vmdk, "--store", store, "--name", "killed.vmdk", "--write-size", "64K"},
      {"restore", "big.vmdk", "--store", store, "-o", dir / "out.vmdk"},
  };
  for (const std::vector<std::string>& args : jobs) {
    RunningProgram program;
    ProgramOptions onTerminal = options;
    onTerminal.terminal = true;
    ASSERT_TRUE(program.Start(CommandLine(args), onTerminal));
    ASSERT_TRUE(program.WaitForOutput("%", 20000)) << args[0] << ": " << program.out();
    program.Send(ProgramSignal::kKill);
    program.Wait();
    EXPECT_TRUE(fs::is_empty(tmp)) << args[0] << " killed: " << FilesStartingWith(tmp, "").size()
                                   << " files left, the first "
                                   << (fs::is_empty(tmp) ? "" : FilesStartingWith(tmp, "")[0]);
  }
}

// A restore into a pipe whose reader keeps it open and reads nothing waits
// in a write that only that reader could end: SIGINT still stops it.
TEST_F(CommandSafetyTest, SigintStopsARestoreWaitingOnAPipe) {
  ASSERT_TRUE(MakeNamedPipe(dir / "pipe"));
  int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ProgramOptions options;
  options.environment.push_back(QuietLeakOptions());
  RunningProgram restore;
  ASSERT_TRUE(restore.Start(
      CommandLine({"restore", "disk.vmdk", "--store", store, "-o", dir / "pipe"}), options));
  pollfd written = {reader, POLLIN, 0};
  EXPECT_EQ(::poll(&written, 1, 20000), 1) << "nothing reached the pipe";
  // The pipe holds far less than the disk: the restore is soon held up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  restore.Send(ProgramSignal::kInterrupt);
  bool stopped = restore.WaitForOutput("stopped (SIGINT)", 10000);
  ::close(reader);  // ends a restore that did not stop
  int status = restore.Wait();
  EXPECT_TRUE(stopped) << restore.err();
  EXPECT_EQ(status, 130) << restore.err();
}

// A small tmpfs at `path`, unmounted when the object goes; mounted() is
// false where this process may not mount.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
    fs::create_directories(path);
    std::string out, err;
    mounted_ = RunningAsRoot() &&
               RunProgram({"/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path},
                          &out, &err) == 0;
  }
  ~SmallFileSystem() {
    std::string out, err;
    if (mounted_) RunProgram({"/bin/umount", "-l", path_}, &out, &err);
  }
  bool mounted() const { return mounted_; }
  bool MakeReadOnly() {
    std::string out, err;
    return RunProgram({"/bin/mount", "-o", "remount,ro", path_}, &out, &err) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(CommandSafetyTest, FailuresAreSaidInWords) {
  fs::create_directory(dir / "plain");
  WriteLocalFile(dir / "plain/file", {1});
  // A damaged copy of the store: one byte of its pack changed.
  fs::copy(store, dir / "damaged", fs::copy_options::recursive);
  std::string pack = dir / "damaged/packs/00000001.pack";
  std::vector<uint8_t> bytes = ReadLocalFile(pack);
  ASSERT_GT(bytes.size(), 1000u);
  bytes[bytes.size() / 2] ^= 0x40;
  WriteLocalFile(pack, bytes);

  struct {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"missing store",
       {"restore", "disk.vmdk", "--store", dir / "nowhere", "-o", dir / "x"},
       "no store at "},
      {"a folder without an index", {"ls", "--store", dir / "plain"}, "is not a store (no index)"},
      {"a file for a store", {"stats", "--store", dir / "plain/file"}, "(not a folder)"},
      {"damaged data",
       {"restore", "disk.vmdk", "--store", dir / "damaged", "-o", dir / "x"},
       "damaged chunk in pack 1"},
  };
  for (const auto& c : cases) {
    CommandRun run = Grainmere(c.args);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    EXPECT_EQ(run.err.find(": result "), std::string::npos) << c.what << ": " << run.err;
  }
  EXPECT_FALSE(fs::exists(dir / "x"));

  if (!RunningAsRoot()) GTEST_SKIP() << "the rest needs root: another user, and mounts";
  // The store is root's and private: another user is told why it cannot.
  ProgramOptions nobody;
  nobody.asNobody = true;
  fs::permissions(dir.path(), fs::perms(0755));
  int runs = GrainmereWith({"--version"}, nobody).status;
  if (runs != 0) GTEST_SKIP() << "user nobody cannot run the program here (" << runs << ")";
  CommandRun denied = GrainmereWith({"ls", "--store", store}, nobody);
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("permission denied"), std::string::npos) << denied.err;

  SmallFileSystem small(dir / "small", "3M");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  CommandRun full = Grainmere({"backup", vmdk, "--store", dir / "small/store", "--extents", mapPath});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("no space left on device"), std::string::npos) << full.err;

  CommandRun fullOut = Grainmere({"restore", "disk.vmdk", "--store", store, "-o", dir / "small/out"});
  EXPECT_EQ(fullOut.status, 1);
  EXPECT_NE(fullOut.err.find("no space left on device"), std::string::npos) << fullOut.err;
  EXPECT_TRUE(FilesStartingWith(dir / "small", "out").empty());

  ASSERT_TRUE(small.MakeReadOnly());
  CommandRun readOnly =
      Grainmere({"backup", vmdk, "--store", dir / "small/store", "--extents", mapPath});
  EXPECT_EQ(readOnly.status, 1);
  EXPECT_NE(readOnly.err.find("read-only file system"), std::string::npos) << readOnly.err;
}

TEST_F(CommandSafetyTest, AListingThatCannotBeWrittenIsAFailure) {
  const std::vector<std::string> commands[] = {
      {"ls", "--store", store, "--json"},
      {"stats", "--store", store},
      {"snapshots", "disk.vmdk", "--store", store, "--json"},
      {"check", "--store", store},
  };
  for (const auto& args : commands) {
    // The shell points standard output at /dev/full, where every write fails.
    std::vector<std::string> line = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    for (const std::string& arg : CommandLine(args)) line.push_back(arg);
    std::string out, err;
    EXPECT_EQ(RunProgram(line, &out, &err, {QuietLeakOptions()}), 1) << args[0] << ": " << err;
    EXPECT_NE(err.find("cannot write standard output: no space left on device"), std::string::npos)
        << args[0] << ": " << err;
  }
}

TEST_F(CommandSafetyTest, ProgressOnATerminalAndOffOne) {
  ProgramOptions terminal;
  terminal.terminal = true;
  terminal.columns = 120;
  // Every run reads the disk: without --force, a run more than a moment
  // after the disk was made would find it unchanged and read nothing.
  std::vector<std::string> backup = {"backup",     vmdk,         "--store",      store,
                                     "--extents",  mapPath,      "--name",       "again.vmdk",
                                     "--write-size", "64K",      "--force"};

  CommandRun shown = GrainmereWith(backup, terminal);
  ASSERT_EQ(shown.status, 0) << shown.out;
  for (std::string part : {std::string("backup disk.vmdk ["), std::string("%"),
                           " / " + FormatBytes(original.size()), std::string("/s"),
                           std::string(" left"),
                           std::string("committing to the store\r\n"),
                           std::string("backed up ")})
    EXPECT_NE(shown.out.find(part), std::string::npos) << part << " in " << shown.out;
  EXPECT_LT(shown.out.find("committing"), shown.out.find("backed up "));

  std::vector<std::string> noProgress = backup;
  noProgress.push_back("--no-progress");
  CommandRun plain = GrainmereWith(noProgress, terminal);
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.out.find('['), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.rfind("backed up ", 0), 0u) << plain.out;

  std::vector<std::string> quiet = {"restore", "disk.vmdk", "--store", store,
                                    "-o", dir / "q.vmdk", "--quiet"};
  CommandRun silent = GrainmereWith(quiet, terminal);
  EXPECT_EQ(silent.status, 0);
  EXPECT_TRUE(silent.out.empty()) << silent.out;

  CommandRun toTerminal =
      GrainmereWith({"restore", "disk.vmdk", "--store", store, "-o", "-"}, terminal);
  EXPECT_EQ(toTerminal.status, 1);
  EXPECT_NE(toTerminal.out.find("standard output is a terminal"), std::string::npos);

  // Off a terminal: no bar, one line at the end; with --progress a line
  // at each quarter and the one saying what comes after the last byte.
  const std::string total = FormatBytes(original.size());
  CommandRun piped = Grainmere(backup);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(std::count(piped.err.begin(), piped.err.end(), '\n'), 1) << piped.err;
  EXPECT_EQ(piped.err.rfind("backup disk.vmdk: " + total + " in ", 0), 0u) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  std::vector<std::string> forced = backup;
  forced.push_back("--progress");
  CommandRun lines = Grainmere(forced);
  ASSERT_EQ(lines.status, 0) << lines.err;
  std::istringstream text(lines.err);
  std::string line;
  for (const char* quarter : {"25%", "50%", "75%", "100%"}) {
    ASSERT_TRUE(std::getline(text, line)) << lines.err;
    EXPECT_EQ(line.rfind(std::string("backup disk.vmdk: ") + quarter + " (", 0), 0u) << line;
    EXPECT_NE(line.find(" of " + total + ")"), std::string::npos) << line;
  }
  ASSERT_TRUE(std::getline(text, line));
  EXPECT_EQ(line, "backup disk.vmdk: committing to the store");
  EXPECT_FALSE(std::getline(text, line)) << lines.err;

  // Without an extents map the backup says once what is lost.
  CommandRun unmapped = Grainmere({"backup", vmdk, "--store", store, "--name", "u.vmdk"});
  ASSERT_EQ(unmapped.status, 0) << unmapped.err;
  size_t warning = unmapped.err.find("no --extents given");
  ASSERT_NE(warning, std::string::npos) << unmapped.err;
  EXPECT_EQ(unmapped.err.find("no --extents given", warning + 1), std::string::npos);
  EXPECT_NE(unmapped.err.find("grainmere extents"), std::string::npos) << unmapped.err;
}

}  // namespace
}  // namespace grainmere_host
