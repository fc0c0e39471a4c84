// Running external programs (mke2fs, qemu-img, debugfs, lvm) as child
// processes, without a shell, their output gathered.
#ifndef GRAINMERE_PLATFORM_HOST_EXTERNAL_TOOL_H_
#define GRAINMERE_PLATFORM_HOST_EXTERNAL_TOOL_H_

#include <string>
#include <vector>

namespace grainmere_host {

// The path of the program `name`: the first executable found in the
// folders of PATH, then /usr/sbin and /sbin (where e2fsprogs lives and which
// a non-root PATH often lacks). Empty when there is none.
std::string FindTool(const std::string& name);

// Runs argv[0] with the arguments argv[1..], stdin from /dev/null, with
// the environment of this process plus the NAME=value entries of
// extraEnvironment. Returns its exit status, or -1 when it could not be
// started or a signal ended it; *output (if not null) receives what it
// wrote to stdout and stderr together. Blocks until the child ends.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr,
            const std::vector<std::string>& extraEnvironment = {});

}  // namespace grainmere_host

#endif  // GRAINMERE_PLATFORM_HOST_EXTERNAL_TOOL_H_
