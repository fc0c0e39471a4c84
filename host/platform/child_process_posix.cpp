/*
 * Forks a child that runs a given function and sends text lines back through a pipe, which the
 * parent reads until the child is gone. ReadLine cuts the byte stream at newlines and keeps the
 * surplus in pending_ for the next call. Wait resets pid_, so a later KillAfter, Wait or
 * destructor leaves that process number alone.
 */
#include "host/platform/child_process.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace grainmere_host {

ChildProcess::~ChildProcess() {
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
      std::string text = line + "\n";
      size_t done = 0;
      while (done < text.size()) {
        ssize_t r = ::write(out, text.data() + done, text.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        done += static_cast<size_t>(r);
      }
    };
    int status = body(report);
    ::_exit(status);
  }
  ::close(fds[1]);
  // With the parent's copy of the write end closed, read reports the end once the child's side
  // closes.
  pid_ = pid;
  readFd_ = fds[0];
  return true;
}

bool ChildProcess::ReadLine(std::string* line) {
  for (;;) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    char buffer[4096];
    ssize_t r = ::read(readFd_, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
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

}  // namespace grainmere_host
