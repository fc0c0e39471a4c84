// A child process that runs a function of this program and reports to its
// parent line by line; for exercising the store across a hard kill.
#ifndef GRAINMERE_PLATFORM_HOST_CHILD_PROCESS_H_
#define GRAINMERE_PLATFORM_HOST_CHILD_PROCESS_H_

#include <functional>
#include <string>
#include <vector>

namespace grainmere_host {

// Writes one line from the child to its parent; whole lines arrive whole.
typedef std::function<void(const std::string& line)> ReportFn;

// A forked child. Move is not offered; the destructor kills and reaps a
// child that is still running. Used from one thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks; the child runs body(report) and ends with its result as exit
  // status, without running this process's exit handlers. False when the
  // fork fails.
  bool Start(const std::function<int(const ReportFn& report)>& body);
  // Reads the next whole line the child reported; false at the end (the
  // child ended or was killed).
  bool ReadLine(std::string* line);
  // Waits up to `microseconds`, then sends the child SIGKILL.
  void KillAfter(unsigned microseconds);
  // Reaps the child: its exit status, or 128 + signal when a signal ended it.
  int Wait();

 private:
  int pid_ = -1;
  int readFd_ = -1;
  std::string pending_;  // bytes read past the last whole line
};

// Runs the program argv[0] with `argv` and waits for it: its exit status
// (128 + signal when a signal ended it, -1 when it could not be started),
// with everything it wrote to stdout and stderr in *out and *err. Each
// "NAME=value" of `environment` is set for the program on top of this
// process's environment.
int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err,
               const std::vector<std::string>& environment = {});

// How RunningProgram starts a program.
struct ProgramOptions {
  std::vector<std::string> environment;  // "NAME=value", set on top of ours
  int umask = -1;                        // the program's umask; -1: ours
  bool asNobody = false;   // run as the user and group nobody (needs root)
  bool terminal = false;   // stdin, stdout and stderr on a new pseudo-terminal
  int columns = 100;       // the terminal's width
};

// Signals a test sends to a running program.
// kKill ends the program at once, with no chance to clean up.
enum class ProgramSignal { kInterrupt, kTerminate, kStop, kContinue, kKill };

// A program run in the background, for tests that watch it or signal it.
// Output is collected as it comes: stdout and stderr apart, or everything
// in out() on a terminal. The destructor kills and reaps a program still
// running. Used from one thread.
class RunningProgram {
 public:
  RunningProgram() = default;
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Starts argv[0] with `argv`. False when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const ProgramOptions& options);
  // Collects output until out() + err() holds `text` (true) or
  // `milliseconds` pass or the program closes its output (false).
  bool WaitForOutput(const std::string& text, int milliseconds);
  // Sends `signal` to the program; nothing once it was reaped.
  void Send(ProgramSignal signal);
  // Collects the rest of the output and reaps the program: its exit
  // status, or 128 + signal when a signal ended it; -1 when not started.
  int Wait();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is ready within `milliseconds`; false once all output ended.
  bool Collect(int milliseconds);

  int pid_ = -1;
  int outFd_ = -1;  // stdout, or the terminal's master side
  int errFd_ = -1;  // stderr; -1 on a terminal
  std::string out_;
  std::string err_;
};

// Makes a named pipe (FIFO) at `path`. False when it cannot.
bool MakeNamedPipe(const std::string& path);

// The mode bits (permissions, 0 to 07777) of `path`, not following a last
// symbolic link; -1 when it cannot be examined.
int PathMode(const std::string& path);

// True when this process runs as root.
bool RunningAsRoot();

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_CHILD_PROCESS_H_
