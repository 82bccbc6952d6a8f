#include "hook.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvacme {

HookResult run_hook(const std::string& command, const std::vector<std::string>& args) {
  HookResult result;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it, so the parent reads nothing.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.exec_errno = errno;
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    result.exec_errno = errno;
    close(report[0]);
    close(report[1]);
    return result;
  }
  if (pid == 0) {
    close(report[0]);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    if (command.find('/') != std::string::npos)
      execv(argv[0], argv.data());
    else
      execvp(argv[0], argv.data());
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(report[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close(report[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.exec_errno = errno;
      return result;
    }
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
  if (!result.started) return text + "could not be run: " + std::strerror(result.exec_errno);
  if (result.signal) return text + "killed by signal " + std::to_string(result.signal);
  return text + "exited with status " + std::to_string(result.exit_status);
}

}  // namespace qvacme
