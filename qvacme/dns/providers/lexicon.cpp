// SPDX-License-Identifier: Apache-2.0
// lexicon: the DNS services Lexicon speaks to, through its command. Each
// value is one run of `lexicon PROVIDER create|delete NAME TXT --name=NAME.
// --content=VALUE`, with Lexicon's options (LEXICON_<PROVIDER>_<OPTION>,
// read by Lexicon from its environment) passed in the environment only, so
// no secret stands in a command line that ps shows. The command runs as a
// DNS hook does: trusted program, time limit, stop signals passed on. Its
// output is kept and only its last line shown, without the secrets, when
// it fails: a Python traceback may carry a request with them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include "dns/hook.h"
#include "shared/stop.h"
#include "dns/providers/provider.h"
#include "shared/json.h"
#include "shared/text.h"

namespace qvacme {
namespace {

constexpr char kLexicon[] = "lexicon";
// Ours, naming Lexicon's provider; the only LEXICON_ line not passed on.
constexpr char kProviderName[] = "LEXICON_PROVIDER";

// Lexicon also reads lexicon.yml and lexicon_PROVIDER.yml from --config-dir
// (the working directory by default), which could put other options under
// ours: it is pointed at /, where only root could put such a file.
constexpr char kConfigDir[] = "/";

bool valid_provider_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

// Whether a Lexicon option's value is to be kept out of every message: the
// names the secret rule marks, and each of Lexicon's authentication
// options, whatever they end in (LEXICON_AURORA_AUTH_SECRET_KEY).
bool secret_option(const std::string& name) {
  return secret_credential(name) || name.find("_AUTH_") != std::string::npos;
}

// The last line of a command's output that is not blank: what a Python
// traceback says last, its error.
std::string last_line(const std::string& output) {
  const size_t end = output.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  const size_t newline = output.find_last_of('\n', end);
  const size_t start = newline == std::string::npos ? 0 : newline + 1;
  return output.substr(start, end + 1 - start);
}

// The text of a TXT record as Lexicon lists it: some services give it in
// quotes.
std::string unquoted_txt(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

class LexiconProvider : public DnsProvider {
 public:
  LexiconProvider(Secrets credentials, const ProviderLimits& limits) : limits_(limits) {
    provider_ = credentials.get(kProviderName);
    env_ = limits.hook_env;
    // Lexicon's HTTPS calls go through requests, which takes its roots from here.
    if (limits.ca_file) env_.push_back("REQUESTS_CA_BUNDLE=" + *limits.ca_file);
    Secrets hidden = limits.secrets ? limits.secrets->secret_part() : Secrets();
    for (const std::string& name : credentials.names()) {
      if (name.rfind("LEXICON_", 0) != 0 || name == kProviderName) continue;
      const std::string* value = credentials.find(name);
      env_.push_back(name + "=" + *value);
      if (secret_option(name) && !value->empty()) hidden.set(name, *value);
    }
    hidden_ = std::make_shared<const Secrets>(std::move(hidden));
  }
  ~LexiconProvider() override {
    for (std::string& entry : env_) wipe_text(entry);
  }

  std::string present(const std::string& name, const std::string& value) override {
    const Run r = run("create", name, value, limits_.timeout_seconds);
    // A command that never ran published nothing: there is nothing to clean up.
    if (!r.result.started) absent_.insert({name, value});
    return r.ok ? "" : settle(r, name, value, true);
  }
  bool needs_cleanup(const std::string& name, const std::string& value) const override {
    return absent_.count({name, value}) == 0;
  }
  std::string cleanup(const std::string& name, const std::string& value) override {
    if (!needs_cleanup(name, value)) return "";
    const Run r = run("delete", name, value, limits_.timeout_seconds);
    return r.ok ? "" : settle(r, name, value, false);
  }

 private:
  struct Run {
    std::vector<std::string> args;
    HookResult result;
    bool ok = false;
    Clock::time_point started;
  };

  Run run(const char* action, const std::string& name, const std::string& value, int timeout_seconds,
          const char* output = "QUIET") const {
    Run r;
    r.started = Clock::now();
    // --content=VALUE in one word: a value may begin with "-", which the
    // parser would take for an option of its own.
    r.args = {"--config-dir", kConfigDir, provider_, action, name, "TXT", "--name=" + name + ".", "--content=" + value,
              "--output", output};
    r.result = run_hook(kLexicon, r.args, timeout_seconds, env_, true);
    r.ok = r.result.ok();
    return r;
  }

  // After a create or delete that failed: success when the record is as
  // the call was to leave it all the same (services differ in whether they
  // refuse a value that is there already, or the removal of one that is
  // not), else the failure, with the last line Lexicon wrote. A value
  // seen missing after a failed create needs no cleanup.
  std::string settle(const Run& failed, const std::string& name, const std::string& value, bool want_there) {
    // The listing has what is left of the call's time limit.
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - failed.started).count();
    const int left = limits_.timeout_seconds - static_cast<int>(spent);
    if (failed.result.started && !failed.result.timed_out_after && !failed.result.forwarded && left > 0) {
      const Run listed = run("list", name, value, left, "JSON");
      JsonValue records;
      if (listed.ok && parse_json(listed.result.output, records) && records.is(JsonValue::Type::kArray)) {
        const bool there = std::any_of(records.items.begin(), records.items.end(), [&](const JsonValue& r) {
          return r.is(JsonValue::Type::kObject) && unquoted_txt(r.string_or("content")) == value;
        });
        if (there == want_there) return "";
        if (!there) absent_.insert({name, value});
      }
    }
    std::string why = "lexicon: " + describe_failure(kLexicon, failed.args, failed.result);
    // The secrets go before the line is cut, so no part of one is left;
    // output cut short may end in part of one, so none of it is shown then.
    if (failed.result.output_cut) return why + " (its output ran past 64 KiB; not shown)";
    if (std::string said = hidden_->redacted(last_line(failed.result.output)); !said.empty())
      why += ": " + printable(said.size() > 300 ? said.substr(0, 300) + "..." : said);
    return why;
  }

  ProviderLimits limits_;
  std::string provider_;
  std::vector<std::string> env_;       // NAME=VALUE for Lexicon, wiped with the provider
  std::shared_ptr<const Secrets> hidden_;  // every value kept out of messages
  std::set<std::pair<std::string, std::string>> absent_;  // (name, value) known not to be published
};

std::unique_ptr<DnsProvider> make(Secrets credentials, const ProviderLimits& limits, std::string& why) {
  const std::string provider = credentials.get(kProviderName);
  if (!valid_provider_name(provider)) {
    why = "lexicon: LEXICON_PROVIDER is \"" + printable(provider) +
          "\", not the name of one of Lexicon's providers (qvacme dns-providers lists them)";
    return nullptr;
  }
  // Judged before anything is ordered, and again at each call.
  if (const ProgramCheck c = check_program(kLexicon); !c.problem.empty()) {
    why = c.missing ? "lexicon: the lexicon command is not installed (apt install lexicon)" : "lexicon: " + c.problem;
    return nullptr;
  }
  return std::make_unique<LexiconProvider>(std::move(credentials), limits);
}

// The providers of the Lexicon installed, for qvacme dns-providers.
std::string providers_text() {
  if (check_program(kLexicon).missing) return "    Lexicon is not installed here: apt install lexicon\n";
  // The providers are the choices of the command's first argument, which
  // its usage line lists as {aliyun,aurora,...}.
  const HookResult r = run_hook(kLexicon, {"--help"}, 30, {}, true);
  const size_t open = r.ok() ? r.output.find('{') : std::string::npos;
  const size_t close = open == std::string::npos ? open : r.output.find('}', open);
  if (close == std::string::npos) return "    (`lexicon --help` did not list its providers)\n";
  std::string out = "    Lexicon's providers here:\n", line = "   ";
  const std::string list = r.output.substr(open + 1, close - open - 1);
  for (size_t from = 0; from <= list.size();) {
    const size_t comma = std::min(list.find(',', from), list.size());
    const std::string name = list.substr(from, comma - from);
    from = comma + 1;
    if (!valid_provider_name(name)) continue;
    if (line.size() + 1 + name.size() > 78) {
      out += line + "\n";
      line = "   ";
    }
    line += " " + name;
  }
  return out + line + "\n";
}

}  // namespace

const ProviderInfo& lexicon_provider() {
  static const ProviderInfo info{
      "lexicon",
      "runs Lexicon (apt install lexicon) for one of its providers, its options passed in the environment",
      {{kProviderName, true, "Lexicon's provider, one of those listed below (powerdns, ovh, gandi, ...)"},
       {"LEXICON_*", false,
        "that provider's options under Lexicon's names (LEXICON_POWERDNS_AUTH_TOKEN, "
        "LEXICON_POWERDNS_PDNS_SERVER; `lexicon PROVIDER --help` shows --auth-token as AUTH_TOKEN)"},
       {"LEXICON_DELEGATED", false, "the zone, when it is a subzone of the registered domain (Lexicon's --delegated)"}},
      make, nullptr, providers_text};
  return info;
}

}  // namespace qvacme
