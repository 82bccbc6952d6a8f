// SPDX-License-Identifier: Apache-2.0
// exec: the DNS hook convention. The program given (EXEC_PATH in the
// credentials, or --dns-hook) runs as `PROGRAM present NAME. VALUE` and
// `PROGRAM cleanup NAME. VALUE`, the same arguments lego's exec provider
// passes, so one script serves both.
#include <memory>
#include <set>
#include <utility>

#include "dns/hook.h"
#include "dns/providers/provider.h"

namespace qvacme {
namespace {

// A failure to start is most often a command line given as the name.
constexpr char kNoShellHint[] =
    " (--dns-hook names one executable, run without a shell; for arguments or shell syntax, put the "
    "command in an executable wrapper script and name that)";

class ExecProvider : public DnsProvider {
 public:
  ExecProvider(std::string program, int timeout, std::vector<std::string> env)
      : program_(std::move(program)), timeout_(timeout), env_(std::move(env)) {}

  std::string present(const std::string& name, const std::string& value) override {
    const HookResult h = run("present", name, value);
    // A program that never ran published nothing: there is nothing to clean up.
    if (!h.started) not_started_.insert({name, value});
    return h.ok() ? "" : text("present", name, value, h) + (h.started ? "" : kNoShellHint);
  }
  bool needs_cleanup(const std::string& name, const std::string& value) const override {
    return not_started_.count({name, value}) == 0;
  }
  std::string cleanup(const std::string& name, const std::string& value) override {
    if (!needs_cleanup(name, value)) return "";
    const HookResult h = run("cleanup", name, value);
    return h.ok() ? "" : text("cleanup", name, value, h);
  }

 private:
  HookResult run(const char* step, const std::string& name, const std::string& value) const {
    return run_hook(program_, {step, name + ".", value}, timeout_, env_);
  }
  std::string text(const char* step, const std::string& name, const std::string& value, const HookResult& h) const {
    return "dns hook " + describe_failure(program_, {step, name + ".", value}, h);
  }

  std::string program_;
  int timeout_;
  std::vector<std::string> env_;
  std::set<std::pair<std::string, std::string>> not_started_;
};

std::unique_ptr<DnsProvider> make(Secrets credentials, const ProviderLimits& limits, std::string& why) {
  // Judged before anything is ordered, and again by run_hook at each call.
  // A program that is not there fails at the first call, with the hint.
  if (const ProgramCheck c = check_program(credentials.get("EXEC_PATH")); !c.problem.empty() && !c.missing) {
    why = "dns hook " + c.problem;
    return nullptr;
  }
  return std::make_unique<ExecProvider>(credentials.get("EXEC_PATH"), limits.timeout_seconds, limits.hook_env);
}

}  // namespace

const ProviderInfo& exec_provider() {
  static const ProviderInfo info{
      "exec",
      "runs a program as `PROGRAM present|cleanup NAME. VALUE` (what --dns-hook does)",
      {{"EXEC_PATH", true, "the program; --dns-hook PROGRAM gives it instead"}},
      make, nullptr};
  return info;
}

}  // namespace qvacme
