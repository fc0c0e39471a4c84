// A child process that runs a function of this program and reports to its
// parent line by line; for exercising the store across a hard kill.
#ifndef GRAINMERE_HOST_PLATFORM_CHILD_PROCESS_H_
#define GRAINMERE_HOST_PLATFORM_CHILD_PROCESS_H_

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

}  // namespace grainmere_host

#endif  // GRAINMERE_HOST_PLATFORM_CHILD_PROCESS_H_
