// Child processes with fork and execve, output gathered through a pipe.
#include "platform/host/external_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace grainmere_host {

std::string FindTool(const std::string& name) {
  // A name with a slash is a path already, so PATH is not searched for it.
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  const char* pathVariable = std::getenv("PATH");
  std::string folders = pathVariable != nullptr ? pathVariable : "";
  folders += ":/usr/sbin:/sbin";
  size_t at = 0;
  // With PATH "/usr/bin" the list has 24 characters; the folders start at 0, 9 and 19, and at = 25
  // ends the loop. An empty entry, as an unset PATH leaves at the front, is skipped.
  while (at <= folders.size()) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(at, end - at);
    if (!folder.empty()) {
      const std::string candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = end + 1;
  }
  return std::string();
}

int RunTool(const std::vector<std::string>& argv, std::string* output,
            const std::vector<std::string>& extraEnvironment) {
  if (output != nullptr) output->clear();
  if (argv.empty()) return -1;
  // Everything the child needs is built before the fork.
  std::vector<char*> args;
  // The pointers borrow the caller's strings, which outlive the child's use of them; the casts
  // only fit execve's signature.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The added entries come first, so they win over inherited ones.
  std::vector<char*> environment;
  for (const std::string& entry : extraEnvironment) {
    environment.push_back(const_cast<char*>(entry.c_str()));
  }
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(nullptr);
  const std::string program = FindTool(argv[0]);
  if (program.empty()) {
    if (output != nullptr) *output = argv[0] + ": not found";
    return -1;
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return -1;
  }
  if (child == 0) {
    // The copies dup2 makes on 0, 1 and 2 lack the close-on-exec flag, so they outlive execve
    // while both pipe descriptors close there.
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(pipeFds[1], 1) < 0 ||
        ::dup2(pipeFds[1], 2) < 0) {
      ::_exit(127);
    }
    ::execve(program.c_str(), args.data(), environment.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  // Reading to the end comes before waitpid: a child that fills the pipe blocks until someone
  // reads, so waiting first could hang both. The end comes when the last copy of the write end
  // closes, which is why the parent closed its own.
  for (;;) {
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (output != nullptr) *output = text;
  // WIFEXITED is false for a child that a signal ended, which gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace grainmere_host
