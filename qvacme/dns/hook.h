// SPDX-License-Identifier: Apache-2.0
// Runs the DNS hook: an executable given as a path (or a name searched in
// PATH), started with fork and exec, its arguments passed as they are.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvacme {

struct HookResult {
  bool started = false;     // false: the executable could not be run at all
  int exec_errno = 0;       // why, when not started
  std::string refused;      // or why it was not to be trusted (program_problem)
  int exit_status = -1;     // exit status when it exited normally
  int signal = 0;           // the signal that ended it, else 0
  int timed_out_after = 0;  // the limit in seconds, when it took longer
  int forwarded = 0;        // the stop signal passed on to it, else 0
  std::string output;       // its stdout and stderr, when captured (the first 64 KiB)
  bool output_cut = false;  // and there was more, dropped
  bool ok() const { return started && exit_status == 0 && !timed_out_after; }
};

// The program that command names: the path given, else the first match in
// PATH (named), judged as untrusted_path judges a program. path is the one
// to run (no links in it); problem is "" when it may be run, else why not, in
// one line; missing is the errno when there was nothing to judge.
struct ProgramCheck {
  std::string named;
  std::string path;
  std::string problem;
  int missing = 0;
};
ProgramCheck check_program(const std::string& command);

// Why the shell command of a deploy or post hook may not be run, or "":
// /bin/sh, and the program its first word names (a path, or a name found
// in PATH; a name not found there, or a word the shell would unquote or
// expand, is left to the shell), as check_program judges them.
std::string shell_command_problem(const std::string& command);

// Runs command with args in a process group of its own and waits for it.
// Its stdin is /dev/null and its stdout goes to our stderr, so hook chatter
// never mixes with the --json document. A stop signal (stop.h) that comes
// while it runs is passed on to the whole group; after timeout_seconds (0:
// no limit) the group gets SIGTERM. Either way SIGKILL follows 3 seconds
// later for whatever of the group is still running, even when the hook
// itself has ended, and the call returns once the group is gone. env holds
// "NAME=value" entries added to (or replacing those of) our own environment.
// The program is judged by check_program first, and what was judged runs;
// one not to be trusted is not started (refused says why). With
// capture_output, its stdout and stderr go to result.output instead, for
// the caller to judge (and redact) before showing any of it.
HookResult run_hook(const std::string& command, const std::vector<std::string>& args,
                    int timeout_seconds = 0, const std::vector<std::string>& env = {},
                    bool capture_output = false);

// Runs `/bin/sh -c command` as run_hook does, once shell_command_problem
// finds nothing wrong with it (refused says what otherwise).
HookResult run_shell_hook(const std::string& command, int timeout_seconds, const std::vector<std::string>& env);

// "`cmd a b c`: exited with status 3", "...: could not be run: No such file
// or directory", "...: not run: /x/hook: not trusted: ...", "...: killed by signal 9", "...: timed out after 120 s
// (--hook-timeout)".
std::string describe_failure(const std::string& command, const std::vector<std::string>& args,
                             const HookResult& result);

// The variables of a --hook-env file: one NAME=VALUE a line, the value
// taken as it stands (no quotes, no expansion); empty lines and lines
// beginning with # are left out. NAME is letters, digits and underscores,
// not beginning with a digit, and not one of the QVACME_ names qvacme sets
// itself. nullopt with why ("line 3: not NAME=VALUE") otherwise; a value
// never appears in why.
std::optional<std::vector<std::string>> parse_hook_env(const std::string& text, std::string& why);

// The variables of the --hook-env file at path, a file of secrets
// (read_secret_file); nullopt with why ("<path>: ...") otherwise.
std::optional<std::vector<std::string>> read_hook_env(const std::string& path, std::string& why);

// The variables the hooks get: those of the system's environment file
// (system_vars) that our own environment does not set (is_set says), then
// those of the --hook-env file, which win over them.
std::vector<std::string> merge_hook_env(const std::vector<std::string>& system_vars,
                                        const std::vector<std::string>& hook_env,
                                        bool (*is_set)(const std::string& name));

// The variables of the system's environment file at path, read as a
// --hook-env file is; an empty list when there is no such file, or when it
// is root's and we are not root (the service runs as root).
std::optional<std::vector<std::string>> read_system_env(const std::string& path, std::string& why);

// merge_hook_env of the system's environment file at system_file and the
// --hook-env file, when given, against our own environment. nullopt with
// why ("--hook-env PATH: ..." or "PATH: ...") when either cannot be used.
std::optional<std::vector<std::string>> hook_variables(const std::string& system_file,
                                                       const std::optional<std::string>& hook_env_file,
                                                       std::string& why);

// Whether a directory entry named name is run from a hook directory, as
// run-parts chooses: letters, digits, underscores and hyphens only, so that
// editor and package backups (name~, name.dpkg-old) are left alone.
bool runs_from_hook_dir(const std::string& name);

// The programs of the hook directory dir to run, in the order of their
// names; none when dir does not exist. nullopt with why when it cannot be
// read.
std::optional<std::vector<std::string>> hook_dir_programs(const std::string& dir, std::string& why);

// Runs each program of dir in turn, as run_hook runs one (trust checked
// first), with env and no arguments. "" when all succeeded, else why each
// that failed did ("`PROGRAM`: exited with status 1; hook `PROGRAM2`: ...");
// every one runs, whatever the others do.
std::string run_hook_dir(const std::string& dir, int timeout_seconds, const std::vector<std::string>& env);

// The environment of a deploy hook for the certificate stored in dir: env,
// then QVACME_CERT, QVACME_KEY, QVACME_DOMAINS and QVACME_STORAGE.
std::vector<std::string> deploy_env(const std::string& dir, const std::vector<std::string>& names,
                                    const std::vector<std::string>& env);

// Runs the deploy hook after a certificate was stored in dir: `/bin/sh -c
// command`, with env (as for run_hook) and QVACME_CERT and QVACME_KEY (the paths of certificate.pem
// and private.key), QVACME_DOMAINS (the names, separated by spaces) and
// QVACME_STORAGE (dir), all paths absolute; otherwise run as run_hook runs a
// hook. "" when it succeeded, else "deploy hook `command`: exited with
// status 1" and the like.
std::string run_deploy_hook(const std::string& command, const std::string& dir,
                            const std::vector<std::string>& names, int timeout_seconds,
                            const std::vector<std::string>& env = {});

}  // namespace qvacme
