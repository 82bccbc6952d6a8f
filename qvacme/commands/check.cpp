// SPDX-License-Identifier: Apache-2.0
#include "commands/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/fleet.h"
#include "commands/issue.h"
#include "dns/caa.h"
#include "dns/dns_client.h"
#include "dns/persist_record.h"
#include "dns/propagation.h"
#include "quivarel-acme.h"
#include "setup/acme_json.h"
#include "setup/checks.h"
#include "shared/config_dir.h"
#include "dns/hook.h"
#include "dns/providers/provider.h"
#include "dns/providers/trial.h"
#include "shared/json.h"
#include "shared/progress.h"
#include "shared/proxy_env.h"
#include "shared/stop.h"
#include "storage/storage_dirs.h"
#include "shared/text.h"
#include "shared/utc_time.h"
#include "storage/files.h"
#include "storage/mounts.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"

namespace qvacme {
namespace {

struct Report {
  std::string storage;
  CheckList checks;
};

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// A directory of its own for an account key that acme_init makes when the
// storage directory holds none, so a check leaves nothing behind.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvacme-check-XXXXXX";
    if (mkdtemp(pattern.data()))
      path_ = pattern;
    else
      why_ = std::strerror(errno);
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    unlink((path_ + "/account.key").c_str());
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }  // when there is no path

 private:
  std::string path_;
  std::string why_;
};

struct Authority {
  bool answered = false;
  std::vector<std::string> caa_identities;
  std::string account_url;  // the plain URL, which CAA's accounturi names
  bool hashed = false;      // its dns-persist-01 records carry the hashed accounturi
};

// The directory, its terms of service and profiles, and the account of the
// stored account.key, asked through the library.
Authority check_authority(const IssueOptions& settings, CheckList& out) {
  Authority a;
  const std::string dir = storage_of(settings);
  IssueOptions asked = settings;
  // A dry run names no shared key yet: the one issue would use.
  if (!asked.account_key && !choose_account(dir, asked).empty()) asked.account_key.reset();
  const std::string key = asked.account_key.value_or(dir + "/account.key");
  const std::string key_name = asked.account_key ? key : "account.key";
  const bool stored_key = trust_problem(key).empty();
  ScratchDir scratch;
  if (!stored_key) {
    // Never the storage directory itself, nor the working directory, nor
    // the account store.
    if (scratch.path().empty()) {
      out.problem("authority", "not asked: no temporary directory: " + scratch.why());
      return a;
    }
    asked.storage_dir = scratch.path();
    asked.account_key.reset();
  }
  const ProxySetting proxy = proxy_in_use();
  if (!proxy.url.empty())
    out.ok("proxy", shown_proxy(proxy.url) + " (from " + proxy.source + ")" +
                        (proxy.no_proxy.empty() ? "" : ", not for " + proxy.no_proxy));
  if (init_library(asked) != 0) {
    out.problem("authority", acme_last_error());
    return a;
  }
  a.answered = true;
  JsonValue info;
  parse_json(acme_directory_info(), info);
  const std::string via = info.string_or("proxy");
  out.ok("authority", "directory " + settings.directory_url + " answers" +
                          (via.empty() ? proxy.url.empty() ? "" : " (directly: no_proxy covers it)" : " through the " + via));
  const std::string terms = info.string_or("terms_of_service");
  out.ok("terms of service", terms.empty() ? "none given" : terms + " (agreed to when the account is created)");
  std::vector<std::string> offered;
  if (const JsonValue* profiles = info.find("profiles"))
    for (const auto& [name, description] : profiles->members) offered.push_back(name);
  if (settings.profile) {
    bool found = false;
    for (const auto& p : offered) found = found || p == *settings.profile;
    if (found)
      out.ok("profile", *settings.profile + " is offered");
    else
      out.problem("profile", *settings.profile + " is not offered; the directory offers " +
                                 (offered.empty() ? std::string("none") : join(offered, ", ")));
  } else {
    out.ok("profile", "the authority's default" + (offered.empty() ? "" : " (offered: " + join(offered, ", ") + ")"));
  }
  if (const JsonValue* ids = info.find("caa_identities"))
    for (const auto& id : ids->items) a.caa_identities.push_back(id.text);
  a.hashed = !info.string_or("account_hash_prefix").empty();

  const JsonValue* eab = info.find("external_account_required");
  const bool eab_required = eab && eab->text == "true";
  if (stored_key) {
    if (acme_find_account() == 0) {
      a.account_url = acme_account_url();
      out.ok("account", key_name + " is the account " + a.account_url);
    } else {
      out.problem("account", acme_last_error());
    }
  } else if (eab_required && !settings.eab_kid) {
    out.problem("account", "no " + key_name + ", and the authority requires external account binding "
                           "(issue with --eab-kid and --eab-hmac-key-file)");
  } else {
    out.ok("account", "none yet: created at the first order");
  }
  return a;
}

// When the stored certificate is renewed next; 0 when there is none yet
// (the records are then needed at the first order, now).
std::time_t stored_renewal_at(const std::string& dir) {
  std::string why, basis;
  std::vector<std::string> warnings;
  const auto chain = read_whole(dir + "/certificate.pem", why);
  const auto facts = chain ? read_certificate_facts(*chain, why) : std::nullopt;
  if (!facts) return 0;
  const auto state = read_renewal_state(dir, why);
  return next_renewal_at(*facts, state.value_or(RenewalState{}), basis, warnings);
}

// Each record found at _validation-persist.NAME (the end of its CNAME
// chain), one line each, judged against the record the account needs now
// (the library's, so its hash is made one way only), those of keys a
// rollover put aside, and the next renewal.
void check_persist_records(const IssueOptions& settings, const Authority& authority,
                           const std::vector<RecordPlace>& places, const PropagationSettings& ps,
                           PropagationCheck& check, CheckList& out) {
  if (ps.mode == PropagationMode::kNone) return out.skipped("persist records", "not looked up (--propagation-check none)");
  if (authority.account_url.empty())
    return out.skipped("persist records", authority.answered
                                              ? "not judged: no account yet (qvacme persist makes it and prints its records)"
                                              : "not judged: the authority was not asked");
  // The account is known: the library makes no new one here.
  const std::string list = acme_persist_records(persist_json(settings.domains, settings.persist_until, true).c_str());
  std::vector<Challenge> records;
  if (list.empty() || !parse_challenges(list, records))
    return out.problem("persist records", list.empty() ? acme_last_error() : "the record list is not readable");
  PersistWanted base;
  for (const auto& id : authority.caa_identities) base.issuers.push_back(lower_case(id));
  IssueValue ours;
  if (!records.empty() && parse_issue_value(records[0].txt_value, ours)) base.issuers.push_back(ours.issuer);
  base.account_url = authority.account_url;
  base.hashed = authority.hashed;
  base.now = wall_now();
  base.renew_at = stored_renewal_at(storage_of(settings));

  // The texts at each record's name: at its zone's servers, or through the
  // library's resolvers as the authority's check is seen.
  std::vector<std::vector<std::string>> texts(records.size());
  std::vector<std::string> unseen(records.size());  // why a record is not looked at
  if (ps.mode == PropagationMode::kAuthoritative) {
    std::vector<PropagationCheck::Wanted> wanted;
    std::vector<size_t> asked;
    for (size_t i = 0; i < records.size(); ++i) {
      const RecordPlace* place = nullptr;
      for (const auto& p : places)
        if (p.chain.front() == normalize_dns_name(records[i].txt_name)) place = &p;
      if (!place) {
        unseen[i] = "not looked up: its zone has a problem";
        continue;
      }
      wanted.push_back({place, records[i].txt_value});
      asked.push_back(i);
    }
    std::vector<PropagationCheck::Seen> seen;
    std::string error;
    if (!check.check(wanted, seen, error)) return out.problem("persist records", error);
    for (size_t k = 0; k < asked.size(); ++k) {
      texts[asked[k]] = seen[k].texts;
      if (!seen[k].visible && !seen[k].texts.empty()) unseen[asked[k]] = seen[k].missing;
    }
  } else {
    for (size_t i = 0; i < records.size(); ++i) {
      char slots[8][256];
      const int n = acme_dns_txt_query(records[i].txt_name.c_str(), &slots[0][0], 8);
      if (n < 0) unseen[i] = std::string("the resolvers do not answer: ") + acme_last_error();
      for (int k = 0; k < n; ++k) texts[i].push_back(slots[k]);
    }
  }

  for (size_t i = 0; i < records.size(); ++i) {
    const Challenge& r = records[i];
    const std::string label = "persist " + r.domain;
    if (texts[i].empty() && !unseen[i].empty()) {
      out.skipped(label, unseen[i]);
      continue;
    }
    PersistWanted w = base;
    w.account_uri = persist_account_uri_of(r.txt_value);
    for (const auto& v : r.earlier_values) w.earlier_account_uris.push_back(persist_account_uri_of(v));
    for (const auto& d : settings.domains) w.wildcard = w.wildcard || d == "*." + r.domain;
    bool accepted = false;
    for (const auto& text : texts[i]) {
      const PersistVerdict v = judge_persist_record(text, w);
      const std::string line = zone_file_string(text) + ": " + v.why;
      switch (v.kind) {
        case PersistVerdict::Kind::kRight: out.ok(label, line); break;
        case PersistVerdict::Kind::kEarlierKey:
        case PersistVerdict::Kind::kExpiresSoon: out.warning(label, line); break;
        case PersistVerdict::Kind::kWrong: out.problem(label, line); break;
        case PersistVerdict::Kind::kOtherIssuer: out.skipped(label, line); break;
      }
      accepted = accepted || v.kind == PersistVerdict::Kind::kRight || v.kind == PersistVerdict::Kind::kEarlierKey ||
                 v.kind == PersistVerdict::Kind::kExpiresSoon;
    }
    if (!accepted)
      out.problem(label, "no record of this account at " + printable(r.txt_name) + "; publish " + printable(r.txt_name) +
                             ". TXT " + zone_file_string(r.txt_value));
    else if (!unseen[i].empty())
      out.problem(label, "the record is not on every server: " + unseen[i]);
  }
}

// Each name's zone and servers (or the resolvers), where a CNAME sends its
// record, and CAA.
void check_names(const IssueOptions& settings, const Authority& authority, CheckList& out) {
  const PropagationSettings ps = propagation_settings(settings);
  CaresTransport dns(DnsLimits{}, [] { return stop_signal() != 0; });
  std::set<std::string> done;
  std::vector<RecordPlace> persist_places;  // located, for the look at the records
  bool resolvers_silent = false;  // told once, not again for each CAA lookup
  for (const auto& domain : settings.domains) {
    const bool wildcard = domain.rfind("*.", 0) == 0;
    const std::string base = normalize_dns_name(wildcard ? domain.substr(2) : domain);
    if (done.insert(base).second) {
      std::vector<std::string> notes;
      PropagationCheck check(dns, ps, [&](const std::string& line) { notes.push_back(line); });
      // dns-persist-01 proves a name with a record of its own, set once.
      const std::string record = (settings.persist ? "_validation-persist." : "_acme-challenge.") + base;
      RecordPlace place;
      std::string error;
      if (!check.locate(record, place, error)) {
        out.problem("dns " + base, error);
      } else {
        if (settings.persist) persist_places.push_back(place);
        if (place.chain.size() > 1)
          out.ok("cname " + base, join(place.chain, " -> ") + (settings.persist ? ": the record belongs at "
                                                                                 : ": the hook is given ") +
                                      place.target());
        if (ps.mode == PropagationMode::kAuthoritative) {
          std::vector<std::string> servers;
          for (const auto& s : place.servers) servers.push_back(describe(s));
          out.ok("dns " + base, place.target() + ": zone " + dns_display(place.zone) + ", authoritative servers " +
                                    join(servers, ", ") + " answer from here");
        } else if (ps.mode == PropagationMode::kResolvers) {
          // The check through the resolvers asks them for the record; a
          // question about the name's CAA records tells whether they answer
          // without leaving a "no such name" for the record in their caches.
          std::vector<DnsServer> asked = ps.resolvers;
          if (asked.empty()) {
            out.skipped("dns " + base, "checked through the library's public resolvers, not asked from here");
          } else {
            std::vector<DnsQuestion> questions;
            for (const auto& r : asked) questions.push_back({{r}, true, base, kDnsCaa});
            const std::vector<DnsOutcome> o = dns.exchange(questions);
            std::vector<std::string> silent;
            for (size_t i = 0; i < o.size(); ++i)
              if (o[i].status != DnsOutcome::Status::kAnswer) silent.push_back(to_string(asked[i]) + ": " + o[i].error);
            if (silent.empty())
              out.ok("dns " + base, "the resolvers answer (--propagation-check resolvers)");
            else
              out.problem("dns " + base, "resolvers that do not answer: " + join(silent, "; "));
            resolvers_silent = resolvers_silent || !silent.empty();
          }
        } else {
          out.ok("dns " + base, "no propagation check (--propagation-check none)");
        }
      }
    }
    CaaRecordSet set;
    std::string error;
    if (resolvers_silent) {
      out.skipped("caa " + domain, "not looked up: the resolvers do not answer");
      continue;
    }
    if (!find_relevant_caa(dns, ps.resolvers, base, set, error)) {
      out.problem("caa " + domain, error);
      continue;
    }
    CaaRequest request;
    request.wildcard = wildcard;
    request.identities = authority.caa_identities;
    // CAA's accounturi (RFC 8657) is the account URL itself, never the
    // hashed value of a dns-persist-01 record.
    request.account_uri = authority.account_url;
    request.method = settings.persist ? "dns-persist-01" : "dns-01";
    const CaaVerdict v = judge_caa(set.properties, request);
    const std::string where = set.owner.empty() ? "" : "at " + set.owner + ": ";
    switch (v.kind) {
      case CaaVerdict::Kind::kAllowed: out.ok("caa " + domain, where + v.why); break;
      case CaaVerdict::Kind::kRefused: out.problem("caa " + domain, where + v.why); break;
      case CaaVerdict::Kind::kUnknown: out.skipped("caa " + domain, where + v.why); break;
    }
  }
  if (settings.persist) {
    PropagationCheck look(dns, ps, [](const std::string&) {});
    check_persist_records(settings, authority, persist_places, ps, look, out);
  }
}

// The service's environment file, which issue and renew read too: a file
// they would refuse stops them.
void check_system_environment(CheckList& out) {
  std::string why;
  const auto vars = read_system_env(system_environment_file(), why);
  if (!vars)
    out.problem("environment", why);
  else if (!vars->empty())
    out.ok("environment", system_environment_file() + ": " + std::to_string(vars->size()) + " variable" +
                              (vars->size() == 1 ? "" : "s") + " for the hooks");
}

void check_settings_in_full(const IssueOptions& settings, CheckList& out) {
  check_local(settings, out);
  check_system_environment(out);
  check_provider_files(settings, out);
  // Without usable trust anchors the authority could not be verified: that
  // problem is told once, by its own line.
  bool anchors = true;
  for (const auto& l : out.lines()) anchors = anchors && !(l.check == "trust anchors" && l.status == "problem");
  Authority authority;
  if (anchors)
    authority = check_authority(settings, out);
  else
    out.skipped("authority", "not asked: the trust anchors are not usable");
  check_names(settings, authority, out);
  // dns-persist-01 records are set once by the operator: nothing to try.
  if (settings.persist) return;
  // A hook, a credentials file or a name's zone found wanting is told once,
  // by its own line ("dns hook", "dns credentials", "dns NAME").
  for (const auto& l : out.lines())
    if (l.status == "problem" && (l.check == "credentials" || l.check.rfind("dns ", 0) == 0))
      return out.skipped("provider test", "not tried: the " + l.check + " has a problem");
  check_dns_provider(settings, out);
}

Report check_directory(const std::string& dir, bool verbose) {
  Report r{dir, {}};
  if (auto settings = check_settings(dir, r.checks)) {
    settings->verbose = verbose;
    check_settings_in_full(*settings, r.checks);
  }
  return r;
}

size_t problems(const Report& r) {
  size_t n = 0;
  for (const auto& l : r.checks.lines()) n += l.status == "problem";
  return n;
}

void write_json(JsonWriter& w, const Report& r) {
  w.begin_document().key("storage").string(r.storage).key("problems").number(static_cast<long long>(problems(r)));
  w.key("checks").begin_array();
  for (const auto& l : r.checks.lines())
    w.begin_object().key("check").string(l.check).key("status").string(l.status).key("detail").string(l.detail).end_object();
  w.end_array().end_object();
}

void print_text(const Report& r) {
  for (const auto& l : r.checks.lines())
    std::printf("%s: %-7s %s: %s\n", r.storage.c_str(), l.status.c_str(), l.check.c_str(), l.detail.c_str());
  const size_t n = problems(r);
  std::printf("%s: %s in %zu check%s\n", r.storage.c_str(),
              n == 0 ? "no problem" : (std::to_string(n) + (n == 1 ? " problem" : " problems")).c_str(),
              r.checks.lines().size(), r.checks.lines().size() == 1 ? "" : "s");
}

// Prints each report as it comes, a JSON array's members one by one, so
// that none is kept once printed and a long check shows its progress.
class Printer {
 public:
  Printer(bool json, bool array) : json_(json), array_(array) {
    if (json_ && array_) w_.begin_array();
  }
  void add(const Report& r) {
    failed_ = failed_ || r.checks.failed();
    if (json_) {
      write_json(w_, r);
      std::fputs(w_.take().c_str(), stdout);
    } else {
      print_text(r);
    }
    std::fflush(stdout);
  }
  // The exit status: 1 when a check found a problem.
  int finish() {
    if (json_) {
      if (array_) w_.end_array();
      std::printf("%s\n", w_.take().c_str());
    }
    std::fflush(stdout);
    return failed_ ? 1 : 0;
  }

 private:
  bool json_, array_;
  JsonWriter w_;
  bool failed_ = false;
};

int print(const std::vector<Report>& reports, bool json, bool array) {
  Printer out(json, array);
  for (const auto& r : reports) out.add(r);
  return out.finish();
}

}  // namespace

void check_dns_provider(const IssueOptions& settings, CheckList& out) {
  std::vector<std::string> hook_env;
  std::string why;
  if (settings.hook_env) {
    const auto vars = read_hook_env(*settings.hook_env, why);
    if (!vars) return out.skipped("provider test", "not tried: --hook-env " + why);
    hook_env = *vars;
  }
  // With --dns-zone alone, describe() names each zone's provider.
  const std::string name =
      settings.dns_provider.value_or(settings.dns_zones.empty() || !settings.dns_hook.empty() ? "exec" : "");
  std::vector<std::string> sources;
  std::unique_ptr<DnsProvider> provider = dns_provider_for(settings, why, hook_env, &sources);
  if (!provider) return out.problem("provider test", why);
  const TrialResult r = try_provider(*provider, settings.domains, trial_settings(settings, *provider),
                                     [&settings](const std::string& line) {
                                       progress(settings.quiet || !settings.verbose, "%s", line.c_str());
                                     });
  std::string how = provider->describe();
  for (const auto& s : sources) how += (how.empty() ? "" : ", ") + s;
  const std::string detail = name + (name.empty() || how.empty() ? "" : ", ") + how + ": " + r.detail;
  if (r.ok)
    out.ok("provider test", detail);
  else
    out.problem("provider test", detail);
}

int print_checks(const std::string& label, const CheckList& checks, bool json) {
  return print({Report{label, checks}}, json, false);
}

int run_check(const CheckOptions& o) {
  const StopSignals signals(acme_cancel);
  if (const std::string why = host_local_lock(o.storage_dir ? *o.storage_dir : *o.all_root); !why.empty())
    warning("%s", printable(why).c_str());
  Report store{"store", {}};
  const bool shared = check_store(o.store, store.checks);
  if (o.storage_dir) {
    Printer out(o.json, shared);
    out.add(check_directory(*o.storage_dir, o.verbose));
    if (shared) out.add(store);
    return out.finish();
  }
  std::vector<std::pair<std::string, std::string>> unreadable;
  const std::optional<std::vector<std::string>> found = storage_dirs_for(std::nullopt, o.all_root, unreadable);
  if (!found) return 1;
  Printer out(o.json, true);
  for (const auto& [dir, why] : unreadable) {
    Report r{dir, {}};
    r.checks.problem("storage", "cannot be searched: " + why);
    out.add(r);
  }
  for (const auto& d : *found) {
    if (stop_signal() != 0) break;
    out.add(check_directory(d, o.verbose));
  }
  if (shared) out.add(store);
  return out.finish();
}

int run_issue_dry_run(const IssueOptions& given) {
  const IssueOptions options = with_default_storage(given);
  const StopSignals signals(acme_cancel);
  Report r{storage_of(options), {}};
  check_settings_in_full(options, r.checks);
  return print({r}, options.json, false);
}

}  // namespace qvacme
