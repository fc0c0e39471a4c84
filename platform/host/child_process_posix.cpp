/*
 * Runs child processes and carries what they write back to the parent. ChildProcess forks and
 * calls a function in the copy, reading its reports as lines from one pipe; RunProgram and
 * RunningProgram execute another program and gather its output through two pipes or a
 * pseudo-terminal. Both of these read through ReadReady, which polls on until the descriptors
 * reach their end, and only then is the process reaped. In the two classes a pid or descriptor of
 * -1 means none, and Wait resets the pid, so that a reaped process is not signalled or waited for
 * again.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/child_process.h"

namespace grainmere_host {

namespace {

// In a forked child: standard output and error to the write ends of the
// two pipes, every pipe end closed, then the program args[0] with `args`;
// exit status 127 when it cannot be run.
[[noreturn]] void ExecWithOutputs(const int outPipe[2], const int errPipe[2], char* const* args) {
  ::dup2(outPipe[1], STDOUT_FILENO);
  ::dup2(errPipe[1], STDERR_FILENO);
  ::close(outPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[0]);
  ::close(errPipe[1]);
  ::execv(args[0], args);
  ::_exit(127);
}

// Reads once from each of the two polled descriptors that is ready, into
// its sink. A descriptor at its end (or failing, as a terminal's master side
// does with EIO once the program has ended) is closed and set to -1, in fds
// and, when owners is given, in *owners[i]. Returns how many it closed.
int ReadReady(struct pollfd* fds, std::string* const* sinks, int* const* owners) {
  int closed = 0;
  for (int i = 0; i < 2; ++i) {
    // Any event leads to a read, not just POLLIN: a writer that has gone may show as POLLHUP
    // alone, and only the read then tells the end.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      // poll ignores a negative descriptor, so the slot can stay in the array while the other one
      // is still read.
      fds[i].fd = -1;
      if (owners != nullptr) *owners[i] = -1;
      ++closed;
    }
  }
  return closed;
}

}  // namespace

ChildProcess::~ChildProcess() {
  // The test matters beyond tidiness: kill with pid -1 would signal every process this one may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (readFd_ >= 0) ::close(readFd_);
}

bool ChildProcess::Start(const std::function<int(const ReportFn& report)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    int out = fds[1];
    ReportFn report = [out](const std::string& line) {
      // Text and newline go out from one buffer, and the loop resumes after a short write: if 10
      // of 15 bytes were taken, the next write starts at byte 10.
      std::string text = line + "\n";
      size_t done = 0;
      while (done < text.size()) {
        ssize_t r = ::write(out, text.data() + done, text.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        done += static_cast<size_t>(r);
      }
    };
    // Only the low 8 bits of the result reach the parent, so 256 arrives as 0.
    int status = body(report);
    ::_exit(status);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now; while it stayed open, ReadLine would
  // never see the end of the pipe.
  pid_ = pid;
  readFd_ = fds[0];
  return true;
}

bool ChildProcess::ReadLine(std::string* line) {
  for (;;) {
    // One read may bring several lines or part of one. With "a\nbc" pending, this call returns "a"
    // and leaves "bc" for the next.
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    char buffer[4096];
    ssize_t r = ::read(readFd_, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    // A last piece without a newline, as a kill may leave, stays in pending_ and is not reported
    // as a line.
    if (r <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(r));
  }
}

void ChildProcess::KillAfter(unsigned microseconds) {
  if (pid_ <= 0) return;
  ::usleep(microseconds);
  ::kill(pid_, SIGKILL);
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err,
               const std::vector<std::string>& environment) {
  out->clear();
  err->clear();
  if (argv.empty()) return -1;
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0) return -1;
  if (::pipe(errPipe) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return -1;
  }
  // The pointers borrow from argv, which must stay unchanged until the fork; execv needs the
  // closing null.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& entry : environment) {
      // Splits at the first equals sign: "A=b=c" sets A to "b=c". An entry without one is skipped.
      size_t equals = entry.find('=');
      if (equals != std::string::npos)
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    ExecWithOutputs(outPipe, errPipe, args.data());
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return -1;
  }
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  // Both pipes are drained together. Reading one to its end first could leave the program blocked
  // on the other once that was full.
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    open -= ReadReady(fds, sinks, nullptr);
  }
  for (struct pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

namespace {


// In the child between fork and exec: the environment, umask and user.
void PrepareChild(const ProgramOptions& options) {
  for (const std::string& entry : options.environment) {
    size_t equals = entry.find('=');
    if (equals != std::string::npos)
      ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
  if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
  if (options.asNobody) {
    struct passwd* nobody = ::getpwnam("nobody");
    // The user id goes last, because without root the process could no longer change its groups.
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0)
      ::_exit(126);
  }
}

}  // namespace

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    Wait();
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool RunningProgram::Start(const std::vector<std::string>& argv, const ProgramOptions& options) {
  // A second start is refused until Wait has reaped the first program.
  if (argv.empty() || pid_ > 0) return false;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (options.terminal) {
    struct winsize size;
    std::memset(&size, 0, sizeof size);
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(options.columns);
    int master = -1;
    // The program's three standard streams share the terminal, so all output comes through master
    // and errFd_ stays -1.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return false;
    if (pid == 0) {
      PrepareChild(options);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    pid_ = pid;
    outFd_ = master;
    return true;
  }
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0) return false;
  if (::pipe(errPipe) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    PrepareChild(options);
    // A program that reads its input finds the end at once instead of waiting on ours.
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ExecWithOutputs(outPipe, errPipe, args.data());
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return false;
  }
  pid_ = pid;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  return true;
}

bool RunningProgram::Collect(int milliseconds) {
  struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  if (outFd_ < 0 && errFd_ < 0) return false;
  int r = ::poll(fds, 2, milliseconds);
  // An interrupted poll counts as still open, so callers simply try again; a timeout does too.
  if (r < 0) return errno == EINTR;
  int* owners[2] = {&outFd_, &errFd_};
  ReadReady(fds, sinks, owners);
  return outFd_ >= 0 || errFd_ >= 0;
}

bool RunningProgram::WaitForOutput(const std::string& text, int milliseconds) {
  // The deadline is fixed once, and each Collect gets only the time left, so steady output cannot
  // stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // Tested before the clock, so text already collected is found even with a limit of 0.
    if ((out_ + err_).find(text) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    if (!Collect(static_cast<int>(left))) return (out_ + err_).find(text) != std::string::npos;
  }
}

void RunningProgram::Send(ProgramSignal signal) {
  if (pid_ <= 0) return;
  int number = signal == ProgramSignal::kInterrupt   ? SIGINT
               : signal == ProgramSignal::kTerminate ? SIGTERM
               : signal == ProgramSignal::kStop      ? SIGSTOP
               : signal == ProgramSignal::kKill      ? SIGKILL
                                                     : SIGCONT;
  ::kill(pid_, number);
}

int RunningProgram::Wait() {
  if (pid_ <= 0) return -1;
  // Draining comes before waitpid, since a program blocked on a full pipe would never exit. It
  // lasts until the write ends are closed, also those inherited by the program's own children.
  while (Collect(-1)) {
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

bool MakeNamedPipe(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

int PathMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Masks off the file type: 0100644, a regular file, gives 0644.
  return static_cast<int>(st.st_mode & 07777);
}

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace grainmere_host
