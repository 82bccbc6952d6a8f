// Runs the DNS hook: an executable given as a path (or a name searched in
// PATH), started with fork and exec, its arguments passed as they are.
#pragma once

#include <string>
#include <vector>

namespace qvacme {

struct HookResult {
  bool started = false;  // false: the executable could not be run at all
  int exec_errno = 0;    // why, when not started
  int exit_status = -1;  // exit status when it exited normally
  int signal = 0;        // the signal that ended it, else 0
  bool ok() const { return started && exit_status == 0; }
};

// Runs command with args and waits for it. Its stdout goes to our stderr,
// so hook chatter never mixes with the --json document.
HookResult run_hook(const std::string& command, const std::vector<std::string>& args);

// "`cmd a b c`: exited with status 3", "...: could not be run: No such file
// or directory", "...: killed by signal 9".
std::string describe_failure(const std::string& command, const std::vector<std::string>& args,
                             const HookResult& result);

}  // namespace qvacme
