// SPDX-License-Identifier: Apache-2.0
#include "commands/renew.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "setup/acme_json.h"
#include "setup/checks.h"
#include "shared/config_dir.h"
#include "storage/account_store.h"
#include "storage/events_log.h"
#include "storage/files.h"
#include "dns/hook.h"
#include "dns/providers/provider.h"
#include "commands/issue.h"
#include "commands/show.h"
#include "shared/json.h"
#include "storage/lock.h"
#include "storage/mounts.h"
#include "shared/progress.h"
#include "quivarel-acme.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"
#include "shared/stop.h"
#include "shared/text.h"
#include "storage/stored.h"

extern char** environ;
#include "shared/utc_time.h"

namespace qvacme {
namespace {

// What became of one storage directory.
struct Outcome {
  std::string storage;
  std::string outcome;  // "renewed", "not due", "skipped", "failed"
  std::string line;     // what is printed after "DIR: "
  std::string error;    // why it failed, or why the deploy hook failed after a renewal
  // The directory's remembered post hook and hook time limit, once renewed.
  std::string post_hook;
  int hook_timeout = 0;
  // A run that decided as the one before it: nothing for events.log.
  bool unchanged = false;
  // A write under the lock was refused as a lost lock: nothing more is
  // written to the directory.
  bool lost_lock = false;
  bool failed() const { return outcome == "failed" || !error.empty(); }
};

std::string outcome_json(const Outcome& o) {
  JsonWriter w;
  w.begin_document().key("storage").string(o.storage).key("outcome").string(o.outcome);
  w.key("line").string(o.line).key("error").string(o.error);
  if (!o.post_hook.empty()) w.key("post_hook").string(o.post_hook).key("hook_timeout").number(o.hook_timeout);
  return w.end_object().text();
}

bool parse_outcome(const std::string& text, Outcome& out) {
  ChildOutcome c;
  if (!parse_child_outcome(text, c)) return false;
  out.storage = c.storage;
  out.outcome = c.outcome;
  out.line = c.line;
  out.error = c.error;
  out.post_hook = c.post_hook;
  out.hook_timeout = c.hook_timeout;
  return !out.outcome.empty() && !out.line.empty();
}

Outcome failed(const std::string& dir, const std::string& why) {
  return Outcome{dir, "failed", "failed: " + why, why, "", 0};
}

// The file system said the directory's lock is gone (a lapsed NFS lease):
// another host may hold it now, so the run stops there and deploys
// nothing more. Whatever the authority issued stays where it was written.
// deployed: the deploy hooks ran before the loss showed.
Outcome lost_lock(const std::string& dir, const std::string& why, bool deployed) {
  const std::string line = "lost the lock on " + dir + ": " + why +
                           (deployed ? "; its deploy hooks had run already" : "; nothing deployed");
  Outcome out{dir, "failed", line, why, "", 0};
  out.lost_lock = true;
  return out;
}

// What renew --all's own process keeps from one directory to the next.
struct ParentRun {
  // authority_key of the settings the library was set up with last, when
  // that succeeded: the next directory of that authority asks over the
  // connection kept open, without setting it up again.
  std::string authority;
  // Set by a run with Settle::kFromFilesOnly that needed the authority's
  // renewal information and nothing else.
  bool only_to_ask = false;
};

// What the library's set-up for renewal information depends on: the
// authority and how it is reached and trusted, not the account (renewal
// information is asked without one).
std::string authority_key(const IssueOptions& settings) {
  IssueOptions reach = settings;
  reach.email.reset();
  reach.storage_dir.reset();
  reach.account_key.reset();
  reach.eab_kid.reset();
  reach.fast = true;  // set up for the kept connection whatever the settings say
  return config_json(reach, "");
}

// The library, given the remembered configuration once, when first needed:
// a certificate that is not due may need no request at all. With a
// ParentRun, a set-up for the same authority is kept for the next
// directories, with a kept connection.
class Client {
 public:
  Client(const IssueOptions& settings, bool quiet, ParentRun* parent = nullptr)
      : settings_(settings), quiet_(quiet), parent_(parent) {}
  bool init() {
    if (tried_) return ok_;
    tried_ = true;
    const std::string authority = parent_ ? authority_key(settings_) : "";
    if (parent_ && parent_->authority == authority) return ok_ = true;
    progress(quiet_, "directory %s", printable(settings_.directory_url).c_str());
    IssueOptions settings = settings_;
    if (parent_) settings.fast = true;  // for the kept connection
    ok_ = init_library(settings) == 0;
    if (!ok_) error_ = acme_last_error();
    if (parent_) parent_->authority = ok_ ? authority : "";
    return ok_;
  }
  bool inited() const { return tried_ && ok_; }
  // Why the directory could not be read, when this run tried; "" otherwise.
  const std::string& error() const { return error_; }

 private:
  const IssueOptions& settings_;
  bool quiet_;
  ParentRun* parent_;
  bool tried_ = false;
  bool ok_ = false;
  std::string error_;
};

// The authority's renewal information, asked through the library.
class LibraryRenewalInfo : public RenewalInfoSource {
 public:
  explicit LibraryRenewalInfo(Client& client) : client_(client) {}

  RenewalAnswer ask(const CertificateFacts& certificate) override {
    RenewalAnswer a;
    if (!client_.init()) {
      a.why = acme_last_error();
      return a;
    }
    JsonValue info;
    const JsonValue* offered = nullptr;
    if (parse_json(acme_directory_info(), info)) offered = info.find("renewal_info");
    if (!offered || offered->text != "true") {
      a.kind = RenewalAnswer::Kind::kNotOffered;
      return a;
    }
    if (acme_renewal_info(certificate.leaf_pem.c_str()) != 0) {
      a.why = acme_last_error();
      return a;
    }
    JsonValue answer;
    const JsonValue* window = nullptr;
    if (parse_json(acme_get_renewal_info(), answer)) window = answer.find("suggested_window");
    if (!window || !parse_utc(window->string_or("start"), a.window.start) ||
        !parse_utc(window->string_or("end"), a.window.end)) {
      a.why = "the renewal information is not readable";
      return a;
    }
    // Both name the certificate the same way, or the replacement named in
    // the order would not be the one asked about.
    if (const std::string id = answer.string_or("cert_id"); id != certificate.identifier) {
      a.why = "the renewal information is for " + id + ", not for " + certificate.identifier;
      return a;
    }
    a.window.explanation_url = answer.string_or("explanation_url");
    const JsonValue* retry = answer.find("retry_after");
    const long seconds = retry ? std::strtol(retry->text.c_str(), nullptr, 10) : 0;
    a.retry_after = seconds > 0 ? seconds : -1;  // 0: the authority gave none
    a.kind = RenewalAnswer::Kind::kWindow;
    return a;
  }

 private:
  Client& client_;
};

double random_fraction() {
  std::random_device device;
  return std::uniform_real_distribution<double>(0.0, 1.0)(device);
}

// The authority found an authorization of the failed order invalid.
bool authorization_invalid() {
  std::vector<Challenge> list;
  if (!parse_challenges(acme_get_dns_challenges(), list)) return false;
  return std::any_of(list.begin(), list.end(), [](const Challenge& c) { return c.status == "invalid"; });
}

}  // namespace

DeployRun run_deploy_hooks(const std::string& dir, const IssueOptions& settings, const std::vector<std::string>& env) {
  DeployRun r;
  if (settings.deploy_hook) {
    r.ran = true;
    r.error = run_deploy_hook(*settings.deploy_hook, dir, settings.domains, settings.hook_timeout, env);
  }
  std::string why;
  const auto programs = hook_dir_programs(deploy_hook_dir(), why);
  if (programs && programs->empty()) return r;
  r.ran = true;
  if (const std::string failed = run_hook_dir(deploy_hook_dir(), settings.hook_timeout,
                                              deploy_env(dir, settings.domains, env));
      !failed.empty())
    r.error += (r.error.empty() ? "deploy hook " : "; deploy hook ") + failed;
  return r;
}

std::string run_post_hooks(const std::vector<RenewedDir>& results, const RenewOptions& o) {
  if (o.no_post_hook) return "";
  struct Run {
    std::string command;
    std::string dirs;
    int timeout = 0;
  };
  std::vector<Run> runs;
  for (const auto& r : results) {
    const std::string command = o.post_hook ? *o.post_hook : r.post_hook;
    if (command.empty()) continue;
    auto run = std::find_if(runs.begin(), runs.end(), [&](const Run& x) { return x.command == command; });
    if (run == runs.end()) run = runs.insert(runs.end(), Run{command, "", 0});
    run->dirs += (run->dirs.empty() ? "" : "\n") + absolute_path(r.storage);
    run->timeout = std::max(run->timeout, r.hook_timeout);
  }
  std::string problems;
  for (const auto& run : runs) {
    const size_t n = static_cast<size_t>(std::count(run.dirs.begin(), run.dirs.end(), '\n')) + 1;
    progress(o.quiet, "running the post hook for %zu renewed certificate%s", n, n == 1 ? "" : "s");
    const HookResult h =
        run_shell_hook(run.command, run.timeout > 0 ? run.timeout : IssueOptions{}.hook_timeout,
                       {"QVACME_RENEWED=" + run.dirs});
    if (!h.ok()) problems += (problems.empty() ? "post hook " : "; post hook ") + describe_failure(run.command, {}, h);
  }
  // The system's post hooks, once for everything renewed, after the others.
  std::string all;
  for (const auto& r : results) all += (all.empty() ? "" : "\n") + absolute_path(r.storage);
  if (!all.empty())
    if (const std::string why = run_hook_dir(post_hook_dir(), IssueOptions{}.hook_timeout, {"QVACME_RENEWED=" + all});
        !why.empty())
      problems += (problems.empty() ? "post hook " : "; post hook ") + why;
  return problems;
}

namespace {

std::string run_post_hooks(const std::vector<Outcome>& results, const RenewOptions& o) {
  std::vector<RenewedDir> renewed;
  for (const auto& r : results)
    if (r.outcome == "renewed") renewed.push_back(RenewedDir{r.storage, r.post_hook, r.hook_timeout});
  return run_post_hooks(renewed, o);
}

// The metrics of dirs as the run left them, for a textfile collector. Not
// writing them is a warning: the run's outcome and exit status stand.
void keep_metrics(const RenewOptions& o, const std::vector<std::string>& dirs, const Unsearchable& unreadable) {
  if (!o.metrics_file) return;
  if (const std::string why = replace_file(*o.metrics_file, storage_metrics(dirs, unreadable), 0644); !why.empty())
    warning("metrics not written to %s: %s", printable(*o.metrics_file).c_str(), printable(why).c_str());
}

// The state is a help, not a need: a run goes on without it. A record that
// would come out as it was read is not written again.
// A record that cannot be written is a warning, unless the file system
// said the lock is lost: then the reason, for the run to stop on.
std::string save_state(const std::string& dir, const RenewalState& state, const RenewalState& as_read) {
  if (renewal_state_json(state, false) == renewal_state_json(as_read, false)) return "";
  const std::string why = write_renewal_state(dir, state);
  if (says_lost_lock(why)) return why;
  if (!why.empty()) warning("renewal record not kept: %s", printable(why).c_str());
  return "";
}

// out, or the lost lock when saving state says so.
Outcome saved(const std::string& dir, const RenewalState& state, const RenewalState& as_read, Outcome out,
              const CertificateEvent& event) {
  const std::string why = save_state(dir, state, as_read);
  return why.empty() ? out : lost_lock(dir, why, event.deploy != "none");
}

// The latest check, unless it ended as the one before: then that one's
// moment stays, so a run that decides as the last one did changes nothing.
// False when it was the same.
bool note_check(RenewalState& state, std::time_t at, const Outcome& out) {
  if (state.last_check && state.last_check->outcome == out.outcome && state.last_check->detail == out.line)
    return false;
  state.last_check = RenewalState::Event{at, out.outcome, out.line};
  return true;
}

// Where renew_directory runs: on its own (renew --storage, a child of renew
// --all), or in the process of renew --all, which settles there what its
// files alone decide, then what the authority's renewal information
// decides, and leaves the rest to a child.
enum class Settle { kAnything, kFromFilesOnly, kAskingForRenewalInfo };

// The answer of renew --all's own process to a question for the authority:
// none, since a child asks it.
class NoRenewalInfo : public RenewalInfoSource {
 public:
  RenewalAnswer ask(const CertificateFacts&) override {
    asked = true;
    return RenewalAnswer{};
  }
  bool asked = false;
};

// The run in dir once its lock is held. event gets what the run's line in
// events.log tells beyond the outcome: the serials, the certificate's end,
// the authority's problem type, the deploy hook.
//
// With Settle::kFromFilesOnly it decides from the files alone, and sets
// needs_process instead, writing and printing nothing, as soon as the run
// would need more: the authority, a hook, a warning, a renewal; with
// Settle::kAskingForRenewalInfo it may ask the authority's renewal
// information through parent's library too, and needs a process for the rest.
Outcome renew_locked(const std::string& dir, const RenewOptions& o, const std::optional<IssueOptions>& settings,
                     const CheckList& checks, CertificateEvent& event, Settle settle, ParentRun* parent,
                     bool& needs_process) {
  const bool files_only = settle == Settle::kFromFilesOnly;
  const bool in_parent = settle != Settle::kAnything;
  if (settings->account_key && settings->account_dir)
    if (const std::string why = account_store_problem(absolute_path(*settings->account_dir), *settings->account_key);
        !why.empty())
      return failed(dir, "account store " + why);
  std::string why;
  RenewalState state;
  bool refused = false;
  if (auto kept = read_renewal_state(dir, why, &refused))
    state = *kept;
  else if (refused)
    return failed(dir, why);  // replacing it would hide what was done to it
  else if (in_parent)
    return needs_process = true, Outcome{};
  else
    warning("%s; starting a new one", printable(why).c_str());
  const RenewalState as_read = state;

  // Before the library's first call, which makes a key when there is none.
  Credentials credentials;
  account_facts(dir, *settings, credentials);
  std::string hook_env_problem;
  // A not-due run needs the hooks' variables only for a deploy hook, which
  // a child runs.
  if (!in_parent) {
    if (auto vars = hook_variables(system_environment_file(), settings->hook_env, why))
      credentials.hook_env = *vars;
    else
      hook_env_problem = why;
  }
  Client client(*settings, o.quiet, in_parent ? parent : nullptr);
  LibraryRenewalInfo library_source(client);
  NoRenewalInfo no_source;
  RenewalInfoSource& source = files_only ? static_cast<RenewalInfoSource&>(no_source) : library_source;
  Decision d;
  std::string replaces;
  const std::time_t now = wall_now();
  if (const auto current = read_stored_certificate(dir, why, &state.pair_proof)) {
    replaces = current->identifier;
    event.old_serial = current->serial;
    event.not_after = current->not_after;
    // A revoked certificate is of no use, whatever its dates say.
    if (const RenewalState::Revocation* r = revocation_of(state, *current)) {
      d.due = true;
      d.when = "revoked for " + r->reason;
    } else {
      d = decide(*current, DueRules{o.days, o.force}, now, state, source, random_fraction);
    }
    const bool other_names = !same_names(current->names, settings->domains);
    if (!d.due && other_names) {
      d.due = true;
      d.when = "the certificate's names are not the remembered ones";
      d.basis.clear();
    }
    // Whatever the authority answers, other names or a deploy hook to run
    // again need a process of their own.
    if (files_only && parent) parent->only_to_ask = no_source.asked && !other_names && !state.deploy_pending;
  } else {
    d.due = true;
    d.when = "no usable certificate (" + why + ")";
  }
  if (in_parent && (d.due || no_source.asked || !d.warnings.empty() || state.deploy_pending))
    return needs_process = true, Outcome{};
  for (const auto& w : d.warnings) warning("%s", printable(w).c_str());

  Outcome out{dir, "", "", "", "", 0};
  // Renewals that keep failing wait, and names that keep failing
  // authorization stop, until --force or other settings.
  const std::string digest = settings_digest(settings_json(*settings));
  if (d.due && !o.force) {
    if (const auto held = held_back(state, digest, now)) {
      out.outcome = "skipped";
      out.line = held->text();
      out.error = state.last_problem.empty() ? held->text() : state.last_problem;
      state.last_check = RenewalState::Event{now, out.outcome, out.line};
      return saved(dir, state, as_read, out, event);
    }
  }
  if (!d.due) {
    out.outcome = "not due";
    out.line = d.text();
    // A renewal that would fail is told now, not on the day it is due. The
    // directory counts when this run asked the authority anything.
    std::string broken = checks.first_problem();
    if (broken.empty() && !client.error().empty()) broken = "authority: " + client.error();
    if (!broken.empty()) {
      out.error = broken;
      out.line = "not due, but its renewal would fail: " + broken;
    }
    // Deploy hooks that failed after the last renewal are tried again.
    if (state.deploy_pending) {
      progress(o.quiet, "running the deploy hooks again: they failed after the last renewal");
      const DeployRun deployed = run_deploy_hooks(dir, *settings, credentials.hook_env);
      state.deploy_pending = !deployed.error.empty();
      if (deployed.ran) event.deploy = deployed.error.empty() ? "ok" : "failed";
      if (!deployed.error.empty()) {
        out.line += "; " + deployed.error;
        out.error += (out.error.empty() ? "" : "; ") + deployed.error;
      }
    }
    // The history tells when the decision changed, not every run that made it.
    out.unchanged = !note_check(state, now, out) && event.deploy == "none";
    return saved(dir, state, as_read, out, event);
  }

  // Without their credentials the hooks would fail halfway, records left.
  if (!hook_env_problem.empty()) return failed(dir, hook_env_problem + "; nothing was ordered");
  // Judged again now, whatever the look above found: the programs must be
  // ones no one else can change, or nothing is ordered.
  if (const std::string why = untrusted_hooks(*settings); !why.empty()) return failed(dir, why + "; nothing was ordered");
  progress(o.quiet, "%s: renewing", printable(d.brief()).c_str());
  if (!replaces.empty() && replaces == state.other_account_certificate) {
    progress(o.quiet, "the certificate was ordered by this directory's account before it moved to the shared one: "
                      "the order names no certificate it replaces");
    replaces.clear();
  }
  credentials.replaces = replaces;
  credentials.inited = client.inited();
  // The remembered settings hold no --quiet: this run's own decides.
  IssueOptions issuance = *settings;
  issuance.quiet = o.quiet;
  const bool ok = obtain_certificate(issuance, credentials) == Obtained::kStored;
  const std::time_t end = wall_now();
  // The pair's write was refused as a lost lock: the pair stays where it was
  // saved instead, and the record is not touched.
  if (JsonValue info; !ok && parse_json(acme_finalize_info(), info))
    if (const JsonValue* stored = info.find("stored"); stored && stored->text == "false")
      if (const std::string why = info.string_or("storage_error"); says_lost_lock(why))
        return lost_lock(dir, std::string(acme_last_error()), false);
  if (!ok) {
    const char* error = acme_last_error();
    out.outcome = "failed";
    out.error = *error ? error : "failed";
    // An authority that limits the rate says when to come back.
    JsonValue problem;
    const JsonValue* retry = nullptr;
    if (parse_json(acme_last_problem(), problem)) retry = problem.find("retry_after");
    if (const std::string type = problem.string_or("type"); !type.empty()) event.problem_type = type;
    const long seconds = retry ? std::strtol(retry->text.c_str(), nullptr, 10) : 0;
    if (seconds > 0) out.error += " (the authority asks to try again after " + utc_minutes(end + seconds) + ")";
    state.last_renewal = RenewalState::Event{end, "failed", out.error};
    record_failure(state, RenewalFailure{end, out.error, authorization_invalid(), seconds > 0 ? seconds : -1, digest},
                   random_fraction());
    out.line = "failed (" + d.brief() + "): " + out.error + "; " +
               (state.paused ? "paused until renew --force or a change of its settings"
                             : "next attempt after " + utc_minutes(state.next_attempt_at));
  } else {
    out.outcome = "renewed";
    const auto renewed = read_stored_certificate(dir, why, &state.pair_proof);
    out.line = "renewed" + (renewed ? ", valid until " + utc_minutes(renewed->not_after) : std::string()) + " (" +
               d.brief() + ")";
    state.last_renewal = RenewalState::Event{end, "renewed", d.brief()};
    event.new_serial = renewed ? std::optional<std::string>(renewed->serial) : std::nullopt;
    event.not_after = renewed ? renewed->not_after : 0;
    state.last_success_at = end;
    // The window was for the certificate just replaced.
    state.certificate = renewed ? renewed->identifier : "";
    state.window.reset();
    state.renew_at = state.asked_at = state.ask_again_at = 0;
    state.deploy_pending = false;
    state.other_account_certificate.clear();
    record_success(state);
    if (settings->post_hook) {
      out.post_hook = *settings->post_hook;
      out.hook_timeout = settings->hook_timeout;
    }
    // The record owes the deploy before the hooks run, so a run that dies
    // among them leaves it to the next; written under the lock, it also
    // proves the lock still holds before anything is deployed.
    state.deploy_pending = true;
    state.last_check = RenewalState::Event{end, out.outcome, out.line};
    if (const std::string why = save_state(dir, state, as_read); !why.empty()) return lost_lock(dir, why, false);
    const DeployRun deployed = run_deploy_hooks(dir, *settings, credentials.hook_env);
    out.error = deployed.error;
    state.deploy_pending = !out.error.empty();
    if (deployed.ran) event.deploy = out.error.empty() ? "ok" : "failed";
    if (!out.error.empty()) out.line += "; " + out.error;
    event.reason = d.brief() + (out.error.empty() ? "" : "; " + out.error);
  }
  state.last_check = RenewalState::Event{end, out.outcome, out.line};
  return saved(dir, state, as_read, out, event);
}

// The history is a help too: a line that cannot be written is a warning.
// Its reason, unless event has one, is the failure's or the printed line.
// Under the lock, a line refused as a lost lock is returned instead.
std::string keep_event(const std::string& dir, const Outcome& out, CertificateEvent& event, bool lock_held) {
  if (out.unchanged) return "";
  event.time = wall_now();
  event.outcome = out.outcome;
  if (event.reason.empty()) event.reason = out.outcome == "failed" ? out.error : out.line;
  const std::string why = append_event(dir, event, lock_held);
  if (lock_held && says_lost_lock(why)) return why;
  if (!why.empty()) warning("event not kept: %s", printable(why).c_str());
  return "";
}

Outcome renew_directory(const std::string& dir, const RenewOptions& o, Settle settle, ParentRun* parent,
                        bool& needs_process) {
  // Nothing in a directory that others can change is acted on.
  if (const std::string why = untrusted_directory(dir); !why.empty()) return failed(dir, why);
  // The cheap part of qvacme check: what a renewal would need of the
  // files, the hooks and the trust anchors.
  CheckList checks;
  std::optional<IssueOptions> settings = check_settings(dir, checks);
  if (!settings) return failed(dir, checks.lines().front().detail);
  settings->verbose = o.verbose;
  check_local(*settings, checks);
  check_provider_files(*settings, checks);
  StorageLock lock;
  CertificateEvent event;
  switch (lock.acquire(dir)) {
    case StorageLock::Result::kHeld: break;
    case StorageLock::Result::kBusy: {
      const Outcome skipped{dir, "skipped", "skipped: " + lock.busy_text(), "", "", 0};
      event.reason = lock.busy_text();
      std::string why;
      if (const auto current = read_stored_certificate(dir, why)) {
        event.old_serial = current->serial;
        event.not_after = current->not_after;
      }
      // Appended only: the run holding the lock may be rotating the file.
      keep_event(dir, skipped, event, false);
      return skipped;
    }
    case StorageLock::Result::kUnavailable: return failed(dir, lock.why());
  }
  const Outcome out = renew_locked(dir, o, settings, checks, event, settle, parent, needs_process);
  if (needs_process || out.lost_lock) return out;
  if (const std::string why = keep_event(dir, out, event, true); !why.empty())
    return lost_lock(dir, why, event.deploy != "none");
  return out;
}

// One directory of renew --all in its own process, when that settles it:
// from its files alone, or, when all that is missing is the authority's
// renewal information, by asking for it there, one request at a time over
// the connection kept to that authority. needs_process: a child runs it.
Outcome settle_in_parent(const std::string& dir, const RenewOptions& o, ParentRun& parent, bool& needs_process) {
  parent.only_to_ask = false;
  Outcome out = renew_directory(dir, o, Settle::kFromFilesOnly, &parent, needs_process);
  if (!needs_process || !parent.only_to_ask) return out;
  needs_process = false;
  return renew_directory(dir, o, Settle::kAskingForRenewalInfo, &parent, needs_process);
}

// The line of one outcome: on stderr when it failed, else on stdout, where
// --quiet leaves out what needed nothing. The directory's name and the
// authority's words in the line are printed escaped.
void print_line(const Outcome& o, bool quiet) {
  const std::string line = printable(o.storage) + ": " + printable(o.line);
  if (o.failed()) {
    std::fflush(stdout);
    emit_line(Priority::kError, line);
    return;
  }
  if (quiet && o.outcome != "renewed") return;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One directory of renew --all: a qvacme renew --storage DIR --json of its
// own, whose outcome is read from its stdout and whose stderr is passed on,
// each line naming the directory.
class Job {
 public:
  explicit Job(std::string dir) : dir_(std::move(dir)) {}
  ~Job() {
    for (int fd : {out_fd_, err_fd_})
      if (fd >= 0) close(fd);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  bool start(const RenewOptions& o) {
    std::vector<std::string> args = child_renew_args(dir_, o);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return start_failed(errno);
    if (pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      close(out[0]);
      close(out[1]);
      return start_failed(e);
    }
    // On the journal, the child marks its lines with their priorities as
    // if its stderr were the journal too, and pass_on_lines keeps them.
    std::string journal;
    std::vector<char*> envp;
    if (stderr_is_journal()) journal = "JOURNAL_STREAM=" + stream_id(err[1]);
    for (char** e = environ; e && *e; ++e)
      if (journal.empty() || std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0) envp.push_back(*e);
    if (!journal.empty()) envp.push_back(journal.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    {
      const StopSignalsBlocked blocked;
      pid_ = fork();
      if (pid_ == 0) {
        blocked.restore_in_child();
        // A group of its own: stop signals reach it through us, once.
        setpgid(0, 0);
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) dup2(null_in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve("/proc/self/exe", argv.data(), envp.data());
        const char* reason = std::strerror(errno);
        (void)!write(STDERR_FILENO, reason, std::strlen(reason));
        _exit(127);
      }
    }
    const int e = errno;
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (pid_ < 0) return start_failed(e);
    for (int fd : {out_fd_, err_fd_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Reads what is there, passes on whole lines of stderr and notices the
  // end of the process. True once it has ended.
  bool poll_once() {
    drain(out_fd_, stdout_);
    if (drain(err_fd_, stderr_)) pass_on_lines(false);
    if (pid_ > 0 && !exited_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
      }
    }
    if (!exited_) return false;
    // A hook's leftover child may hold the pipes open: what is there now
    // is all that counts.
    for (int* fd : {&out_fd_, &err_fd_}) {
      if (*fd < 0) continue;
      drain(*fd, fd == &out_fd_ ? stdout_ : stderr_);
      close(*fd);
      *fd = -1;
    }
    pass_on_lines(true);
    return true;
  }

  void signal(int sig) const {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
  }

  std::vector<int> fds() const { return {out_fd_, err_fd_}; }

  Outcome outcome() const {
    Outcome o;
    if (!start_error_.empty()) return failed(dir_, "could not start qvacme: " + start_error_);
    if (parse_outcome(stdout_, o)) {
      o.storage = dir_;
      return o;
    }
    std::string why = WIFSIGNALED(status_) ? "killed by signal " + std::to_string(WTERMSIG(status_))
                                           : "exited with status " + std::to_string(WEXITSTATUS(status_));
    if (!last_line_.empty()) why += " (" + last_line_ + ")";
    return failed(dir_, why);
  }

 private:
  bool start_failed(int e) {
    start_error_ = std::strerror(e);
    exited_ = true;
    return false;
  }

  // Appends what fd holds; closes it at its end. True when anything came.
  static bool drain(int& fd, std::string& into) {
    bool any = false;
    char buf[4096];
    while (fd >= 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        close(fd);
        fd = -1;
      }
      break;
    }
    return any;
  }

  void pass_on_lines(bool all) {
    size_t start = 0;
    for (;;) {
      size_t nl = stderr_.find('\n', start);
      if (nl == std::string::npos) {
        if (!all || start >= stderr_.size()) break;
        nl = stderr_.size();
      }
      std::string line = stderr_.substr(start, nl - start);
      start = nl + 1;
      if (line.empty()) continue;
      // The reason, not the pointer to --help that follows a usage error.
      if (line.find("Run 'qvacme --help' for usage.") == std::string::npos) last_line_ = line;
      const std::string dir = printable(dir_);
      std::string text;
      const Priority priority = split_priority(line, text);
      if (text.rfind("qvacme: ", 0) == 0)
        emit_line(priority, "qvacme: " + dir + ": " + printable(text.substr(8)));
      else
        emit_line(priority, dir + ": " + printable(text));
    }
    stderr_.erase(0, std::min(start, stderr_.size()));
  }

  std::string dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::string last_line_;
  std::string start_error_;
  bool exited_ = false;
  int status_ = 0;
};

// How many directories renew --all settles itself between two looks at
// its children.
constexpr int kSettledBetweenPolls = 64;

int renew_all(const RenewOptions& o) {
  // A root that is not there is a mistake of the command line or the
  // mounts, told in one line; one that is there and empty is a new machine.
  struct stat st {};
  const bool seen = stat(o.all_root->c_str(), &st) == 0;
  if (!seen || !S_ISDIR(st.st_mode)) {
    error_line("--all %s: %s", printable(*o.all_root).c_str(), seen ? "not a directory" : std::strerror(errno));
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<std::string> too_deep;
  const std::vector<std::string> dirs = find_storage_dirs(*o.all_root, unreadable, too_deep);
  for (const auto& d : too_deep) warning("%s", too_deep_text(d, *o.all_root).c_str());
  std::vector<Outcome> results;
  for (const auto& [dir, why] : unreadable) results.push_back(failed(dir, "cannot be searched: " + why));
  if (dirs.empty() && unreadable.empty() && too_deep.empty()) {
    progress(o.quiet, "no certificates below %s", printable(*o.all_root).c_str());
    if (o.json) std::printf("[]\n");
    keep_metrics(o, dirs, unreadable);
    return 0;
  }
  if (dirs.empty() && unreadable.empty()) {
    error_line("no storage directory with %s at or below %s", kSettingsFile, printable(*o.all_root).c_str());
    return 1;
  }
  if (const std::string why = host_local_lock(*o.all_root); !why.empty()) warning("%s", printable(why).c_str());
  progress(o.quiet, "%zu storage director%s below %s, %d at a time", dirs.size(), dirs.size() == 1 ? "y" : "ies",
           printable(*o.all_root).c_str(), o.jobs);

  // The library's waits, while this process asks for renewal information,
  // end at a stop signal too.
  const StopSignals signals(acme_cancel);
  ParentRun parent;
  std::vector<std::unique_ptr<Job>> running;
  size_t next = 0;
  unsigned stops_seen = 0;
  while ((next < dirs.size() && stop_signal() == 0) || !running.empty()) {
    // A directory that its files and the authority's renewal information
    // settle (not due, no hook to run) is settled here; a child of its own
    // runs every other. A few at a time, so the children's pipes are read.
    for (int settled = 0; stop_signal() == 0 && next < dirs.size() && running.size() < static_cast<size_t>(o.jobs);) {
      // A path the child's command line refuses keeps failing as it does there.
      bool needs_process = o.force || needs_json_escape(dirs[next]);
      if (!needs_process && settled < kSettledBetweenPolls) {
        Outcome out = settle_in_parent(dirs[next], o, parent, needs_process);
        if (!needs_process) {
          results.push_back(std::move(out));
          ++next, ++settled;
          continue;
        }
      }
      // A stop that cut a request short starts no child for it.
      if (!needs_process || stop_signal() != 0) break;
      auto job = std::make_unique<Job>(dirs[next++]);
      job->start(o);
      running.push_back(std::move(job));
    }
    if (stop_count() != stops_seen) {
      stops_seen = stop_count();
      for (const auto& job : running) job->signal(stop_signal());
    }
    for (auto it = running.begin(); it != running.end();) {
      if ((*it)->poll_once()) {
        results.push_back((*it)->outcome());
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    if (running.empty()) continue;
    std::vector<int> fds;
    for (const auto& job : running)
      for (int fd : job->fds()) fds.push_back(fd);
    // Also woken now and then to notice a process whose pipes a leftover
    // child of a hook keeps open.
    wait_for_wakeup(fds, std::chrono::milliseconds(250));
  }
  for (; next < dirs.size(); ++next)
    results.push_back(failed(dirs[next], "not started: interrupted by signal " + std::to_string(stop_signal())));

  std::sort(results.begin(), results.end(),
            [](const Outcome& a, const Outcome& b) { return a.storage < b.storage; });
  size_t renewed = 0, not_due = 0, skipped = 0, failures = 0;
  for (const auto& r : results) {
    if (r.failed())
      ++failures;
    else if (r.outcome == "renewed")
      ++renewed;
    else if (r.outcome == "skipped")
      ++skipped;
    else
      ++not_due;
  }
  if (o.json) {
    std::string doc = "[";
    for (size_t i = 0; i < results.size(); ++i) doc += (i ? "," : "") + outcome_json(results[i]);
    std::printf("%s]\n", doc.c_str());
  } else {
    progress(o.quiet, "%zu certificate%s: %zu renewed, %zu not due, %zu skipped, %zu failed", results.size(),
             results.size() == 1 ? "" : "s", renewed, not_due, skipped, failures);
    for (const auto& r : results) print_line(r, o.quiet);
  }
  std::fflush(stdout);
  keep_metrics(o, dirs, unreadable);
  if (const std::string why = run_post_hooks(results, o); !why.empty()) {
    std::fprintf(stderr, "qvacme: %s\n", printable(why).c_str());
    return 1;
  }
  return failures ? 1 : 0;
}

}  // namespace

std::vector<std::string> child_renew_args(const std::string& dir, const RenewOptions& o) {
  std::vector<std::string> args = {"qvacme", "renew", "--storage", dir, "--json", "--no-post-hook"};
  if (o.force) args.push_back("--force");
  if (o.days) args.push_back("--days=" + std::to_string(*o.days));
  if (o.quiet) args.push_back("--quiet");
  if (o.verbose) args.push_back("--verbose");
  return args;
}

bool parse_child_outcome(const std::string& text, ChildOutcome& out) {
  JsonValue v;
  if (!parse_json(text, v) || !v.is(JsonValue::Type::kObject)) return false;
  out.storage = v.string_or("storage");
  out.outcome = v.string_or("outcome");
  out.line = v.string_or("line");
  out.error = v.string_or("error");
  out.post_hook = v.string_or("post_hook");
  const JsonValue* limit = v.find("hook_timeout");
  out.hook_timeout = limit ? std::atoi(limit->text.c_str()) : 0;
  return true;
}

int run_renew(const RenewOptions& options) {
  if (options.all_root) return renew_all(options);
  const std::string dir = *options.storage_dir;
  Outcome out;
  {
    // The library's waits end at a stop signal too.
    const StopSignals signals(acme_cancel);
    bool needs_process = false;
    out = renew_directory(dir, options, Settle::kAnything, nullptr, needs_process);
  }
  if (options.json)
    std::printf("%s\n", outcome_json(out).c_str());
  else
    print_line(out, options.quiet);
  std::fflush(stdout);
  keep_metrics(options, {dir}, {});
  if (const std::string why = run_post_hooks({out}, options); !why.empty()) {
    std::fprintf(stderr, "qvacme: %s\n", printable(why).c_str());
    return 1;
  }
  return out.failed() ? 1 : 0;
}

}  // namespace qvacme
