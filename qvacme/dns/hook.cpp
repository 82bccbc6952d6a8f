// SPDX-License-Identifier: Apache-2.0
#include "dns/hook.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/files.h"
#include "shared/stop.h"

extern char** environ;

namespace qvacme {
namespace {

// How long a hook that was asked to stop may take before SIGKILL.
constexpr auto kGrace = std::chrono::seconds(3);
// How often a running hook is checked on when the kernel cannot tell us
// that it ended (no pidfd).
constexpr auto kTick = std::chrono::milliseconds(20);

// A descriptor that becomes readable when pid ends, or -1.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
  (void)pid;
  return -1;
#endif
}

// The most of a captured hook's output that is kept; the rest is read and
// dropped, so a chatty hook never blocks on a full pipe.
constexpr size_t kMaxCapturedBytes = 64 * 1024;

// Reads what output (non-blocking) holds into kept, up to its bound (cut
// set when more came); at the end of the output, closes it and sets it to -1.
void drain_output(int& output, std::string& kept, bool& cut) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(output, buffer, sizeof buffer);
    if (n > 0) {
      const size_t room = kMaxCapturedBytes - std::min(kept.size(), kMaxCapturedBytes);
      kept.append(buffer, std::min(static_cast<size_t>(n), room));
      cut = cut || static_cast<size_t>(n) > room;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close(output);
    output = -1;
    return;
  }
}

// How long after SIGKILL the group is given to vanish before the wait ends
// anyway (a member may linger as a zombie where nothing reaps orphans).
constexpr auto kKillSettle = std::chrono::seconds(1);

// True while any process of the group pgid is left, zombies included.
bool group_left(pid_t pgid) { return kill(-pgid, 0) == 0 || errno == EPERM; }

// Waits for the hook started as pid (leader of its own group), passing on a
// stop signal that comes meanwhile and enforcing the time limit. Once the
// group was told to stop, the wait lasts until the whole group is gone, and
// SIGKILL reaches what is left of it after the grace period even when the
// leader has ended: a child that ignores SIGTERM, or a background job of sh,
// which ignores SIGINT. False when waitpid itself failed.
// stops_before is the stop count from before the fork: a stop that comes
// once the hook exists is passed on, however soon.
// output, when not -1, is the read end of the hook's captured output, read
// into result.output meanwhile and closed here.
bool wait_hook(pid_t pid, int timeout_seconds, unsigned stops_before, HookResult& result, int& status, int output) {
  int pidfd = open_pidfd(pid);
  const auto never = Clock::time_point::max();
  const auto limit_at = timeout_seconds > 0 ? Clock::now() + std::chrono::seconds(timeout_seconds) : never;
  auto kill_at = never;
  auto give_up_at = never;  // set once SIGKILL went out
  bool asked_to_stop = false;
  bool leader_done = false;
  bool ok = true;
  for (;;) {
    if (output >= 0) drain_output(output, result.output, result.output_cut);
    if (!leader_done) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        leader_done = true;
        // Readable for good now: the waits below go by the clock instead.
        if (pidfd >= 0) close(pidfd);
        pidfd = -1;
      } else if (done < 0 && errno != EINTR) {
        ok = false;
        break;
      }
    }
    if (leader_done) {
      if (!asked_to_stop) break;
      // Members that are our own children, where we reap orphans.
      while (waitpid(-pid, nullptr, WNOHANG) > 0) {
      }
      if (!group_left(pid)) break;
    }
    const auto now = Clock::now();
    if (!asked_to_stop) {
      if (stop_count() != stops_before) {
        result.forwarded = stop_signal();
        asked_to_stop = true;
      } else if (now >= limit_at) {
        result.timed_out_after = timeout_seconds;
        asked_to_stop = true;
      }
      if (asked_to_stop) {
        kill(-pid, result.forwarded ? result.forwarded : SIGTERM);
        kill_at = now + kGrace;
      }
    } else if (now >= kill_at) {
      kill(-pid, SIGKILL);
      kill_at = never;
      give_up_at = now + kKillSettle;
    } else if (leader_done && now >= give_up_at) {
      break;
    }
    const auto next = !asked_to_stop ? limit_at : kill_at != never ? kill_at : give_up_at;
    Clock::duration wait = next == never ? Clock::duration(-1) : next - now;
    if (pidfd < 0 && (wait < Clock::duration::zero() || wait > kTick)) wait = kTick;
    wait_for_wakeup(std::vector<int>{pidfd, output}, wait);
  }
  const int saved_errno = errno;
  // What the group wrote before it ended (a member left behind may hold
  // the pipe open: nothing more is waited for).
  if (output >= 0) drain_output(output, result.output, result.output_cut);
  if (output >= 0) close(output);
  if (pidfd >= 0) close(pidfd);
  errno = saved_errno;
  return ok;
}

// Our environment with each of extra ("NAME=value") in place of the entry
// of that name. The texts point into environ and extra.
std::vector<char*> environment_with(const std::vector<std::string>& extra) {
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const size_t name_len = eq ? static_cast<size_t>(eq - *e) + 1 : std::strlen(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.compare(0, name_len, *e, name_len) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& x : extra) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// The child's side: stdin from /dev/null, stdout to our stderr (or both to
// capture, when not -1), then the program at path; a failed exec is
// reported through report[1].
[[noreturn]] void exec_hook(const char* path, const std::vector<char*>& argv, const std::vector<char*>& envp,
                            const int (&report)[2], int capture) {
  close(report[0]);
  // Its own group, so a stop or a time-out reaches whatever it started.
  setpgid(0, 0);
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0 && null_in != STDIN_FILENO) {
    dup2(null_in, STDIN_FILENO);
    close(null_in);
  }
  if (capture >= 0) {
    dup2(capture, STDOUT_FILENO);
    dup2(capture, STDERR_FILENO);
    if (capture != STDOUT_FILENO && capture != STDERR_FILENO) close(capture);
  } else {
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  execve(path, argv.data(), envp.data());
  const int e = errno;
  (void)!write(report[1], &e, sizeof e);
  _exit(127);
}

// The first match for name in $PATH that we may execute, or "".
std::string search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t from = 0;;) {
    const size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon - from);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

}  // namespace

ProgramCheck check_program(const std::string& command) {
  ProgramCheck c;
  c.named = command;
  if (command.empty()) {
    c.missing = ENOENT;
    c.problem = "no program named";
    return c;
  }
  if (command.find('/') == std::string::npos) {
    c.named = search_path(command);
    if (c.named.empty()) {
      c.missing = ENOENT;
      c.problem = command + ": not found in PATH";
      return c;
    }
  }
  c.problem = untrusted_path(c.named, PathUse::kProgram, &c.path, &c.missing);
  return c;
}

std::string shell_command_problem(const std::string& command) {
  if (const ProgramCheck sh = check_program("/bin/sh"); !sh.problem.empty()) return sh.problem;
  // A first word with a slash is the program the shell starts; a bare
  // name is one from PATH when there is one, else a builtin of the shell.
  const size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  const std::string first = command.substr(start, command.find_first_of(" \t;&|<>()", start) - start);
  // What the shell would unquote or expand first is its to find.
  if (first.find_first_of("'\"\\$`*?[~=") != std::string::npos) return "";
  const ProgramCheck c = check_program(first);
  if (first.find('/') == std::string::npos && c.missing) return "";
  return c.problem;
}

HookResult run_hook(const std::string& command, const std::vector<std::string>& args, int timeout_seconds,
                    const std::vector<std::string>& env, bool capture_output) {
  HookResult result;
  const ProgramCheck program = check_program(command);
  if (program.missing) {
    result.exec_errno = program.missing;
    return result;
  }
  if (!program.problem.empty()) {
    result.refused = program.problem;
    return result;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built before fork: the child only calls what is safe after it.
  const std::vector<char*> envp = environment_with(env);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it, so the parent reads nothing.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.exec_errno = errno;
    return result;
  }
  // The captured output's pipe: the parent's end non-blocking, read while
  // it waits.
  int output[2] = {-1, -1};
  if (capture_output && pipe2(output, O_CLOEXEC) != 0) {
    result.exec_errno = errno;
    close(report[0]);
    close(report[1]);
    return result;
  }
  if (output[0] >= 0) fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
  std::fflush(nullptr);
  const unsigned stops_before = stop_count();
  pid_t pid;
  {
    const StopSignalsBlocked blocked;
    pid = fork();
    if (pid == 0) {
      blocked.restore_in_child();
      exec_hook(program.path.c_str(), argv, envp, report, output[1]);
    }
    if (pid > 0) setpgid(pid, pid);  // also here, so the group exists before any kill
  }
  if (output[1] >= 0) close(output[1]);
  if (pid < 0) {
    result.exec_errno = errno;
    close(report[0]);
    close(report[1]);
    if (output[0] >= 0) close(output[0]);
    return result;
  }
  close(report[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close(report[0]);

  int status = 0;
  if (!wait_hook(pid, timeout_seconds, stops_before, result, status, output[0])) {
    result.exec_errno = errno;
    return result;
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    result.exec_errno = child_errno;
    return result;
  }
  result.started = true;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string describe_failure(const std::string& command, const std::vector<std::string>& args,
                             const HookResult& result) {
  std::string text = "`" + command;
  for (const auto& a : args) text += " " + a;
  text += "`: ";
  if (!result.refused.empty()) return text + "not run: " + result.refused;
  if (!result.started) return text + "could not be run: " + std::strerror(result.exec_errno);
  if (result.timed_out_after)
    return text + "timed out after " + std::to_string(result.timed_out_after) + " s (--hook-timeout)";
  if (result.signal) return text + "killed by signal " + std::to_string(result.signal);
  return text + "exited with status " + std::to_string(result.exit_status);
}

HookResult run_shell_hook(const std::string& command, int timeout_seconds, const std::vector<std::string>& env) {
  if (std::string why = shell_command_problem(command); !why.empty()) {
    HookResult refused;
    refused.refused = std::move(why);
    return refused;
  }
  return run_hook("/bin/sh", {"-c", command}, timeout_seconds, env);
}

std::optional<std::vector<std::string>> parse_hook_env(const std::string& text, std::string& why) {
  std::vector<std::string> vars;
  size_t from = 0;
  for (int line = 1; from < text.size(); ++line) {
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string entry = text.substr(from, end - from);
    from = end + 1;
    const size_t first = entry.find_first_not_of(" \t");
    if (first == std::string::npos || entry[first] == '#') continue;
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    const bool good_name = eq != std::string::npos && !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                               std::string::npos;
    if (!good_name || entry.find('\0') != std::string::npos) {
      why = "line " + std::to_string(line) + ": not NAME=VALUE";
      return std::nullopt;
    }
    if (name.rfind("QVACME_", 0) == 0) {
      why = "line " + std::to_string(line) + ": " + name + " is set by qvacme itself";
      return std::nullopt;
    }
    // A name given again replaces the earlier value, as in a shell.
    auto same = std::find_if(vars.begin(), vars.end(), [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
    if (same != vars.end()) vars.erase(same);
    vars.push_back(entry);
  }
  return vars;
}

std::optional<std::vector<std::string>> read_hook_env(const std::string& path, std::string& why) {
  const auto text = read_secret_file(path, why, 64 * 1024);
  if (!text) return std::nullopt;
  auto vars = parse_hook_env(*text, why);
  if (!vars) why = path + ": " + why;
  return vars;
}

std::vector<std::string> merge_hook_env(const std::vector<std::string>& system_vars,
                                        const std::vector<std::string>& hook_env,
                                        bool (*is_set)(const std::string& name)) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (const auto& v : system_vars) {
    const std::string name = name_of(v);
    const bool overridden = std::any_of(hook_env.begin(), hook_env.end(),
                                        [&](const std::string& h) { return name_of(h) == name; });
    if (!overridden && !is_set(name)) out.push_back(v);
  }
  out.insert(out.end(), hook_env.begin(), hook_env.end());
  return out;
}

std::optional<std::vector<std::string>> read_system_env(const std::string& path, std::string& why) {
  struct stat st {};
  // Only a file that is not there at all is no file; anything else there is
  // judged by the trust rules. The file is the service's, which runs as its
  // owner (root): another user's run cannot read it, and leaves it alone.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
  if (S_ISREG(st.st_mode) && st.st_uid != geteuid() && st.st_uid == 0) return std::vector<std::string>{};
  return read_hook_env(path, why);
}

std::optional<std::vector<std::string>> hook_variables(const std::string& system_file,
                                                       const std::optional<std::string>& hook_env_file,
                                                       std::string& why) {
  const auto system_vars = read_system_env(system_file, why);
  if (!system_vars) return std::nullopt;
  std::vector<std::string> own;
  if (hook_env_file) {
    auto vars = read_hook_env(*hook_env_file, why);
    if (!vars) {
      why = "--hook-env " + why;
      return std::nullopt;
    }
    own = std::move(*vars);
  }
  return merge_hook_env(*system_vars, own, [](const std::string& name) { return std::getenv(name.c_str()) != nullptr; });
}

bool runs_from_hook_dir(const std::string& name) {
  return !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                              std::string::npos;
}

std::optional<std::vector<std::string>> hook_dir_programs(const std::string& dir, std::string& why) {
  std::vector<std::string> programs;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return programs;
    why = dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  while (const dirent* e = readdir(d))
    if (runs_from_hook_dir(e->d_name)) programs.push_back(dir + "/" + e->d_name);
  closedir(d);
  std::sort(programs.begin(), programs.end());
  return programs;
}

std::string run_hook_dir(const std::string& dir, int timeout_seconds, const std::vector<std::string>& env) {
  std::string why;
  const auto programs = hook_dir_programs(dir, why);
  if (!programs) return why;
  std::string problems;
  for (const auto& program : *programs) {
    const HookResult r = run_hook(program, {}, timeout_seconds, env);
    if (!r.ok()) problems += (problems.empty() ? "" : "; hook ") + describe_failure(program, {}, r);
  }
  return problems;
}

std::vector<std::string> deploy_env(const std::string& dir, const std::vector<std::string>& names,
                                    const std::vector<std::string>& hook_env) {
  const std::string where = absolute_path(dir);
  std::string domains;
  for (const auto& n : names) domains += (domains.empty() ? "" : " ") + n;
  std::vector<std::string> env = hook_env;
  for (const auto& own : {"QVACME_CERT=" + where + "/certificate.pem", "QVACME_KEY=" + where + "/private.key",
                          "QVACME_DOMAINS=" + domains, "QVACME_STORAGE=" + where})
    env.push_back(own);
  return env;
}

std::string run_deploy_hook(const std::string& command, const std::string& dir,
                            const std::vector<std::string>& names, int timeout_seconds,
                            const std::vector<std::string>& hook_env) {
  const HookResult r = run_shell_hook(command, timeout_seconds, deploy_env(dir, names, hook_env));
  if (r.ok()) return "";
  std::string why = describe_failure(command, {}, r);
  return "deploy hook " + why;
}

}  // namespace qvacme
