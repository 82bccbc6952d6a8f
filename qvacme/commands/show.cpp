// SPDX-License-Identifier: Apache-2.0
#include "commands/show.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "commands/fleet.h"
#include "shared/authorities.h"
#include "shared/certificate_metrics.h"
#include "shared/json.h"
#include "shared/progress.h"
#include "storage/storage_dirs.h"
#include "shared/text.h"
#include "shared/utc_time.h"
#include "storage/events_log.h"
#include "storage/files.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"

namespace qvacme {
namespace {

struct Report {
  std::string storage;
  std::optional<IssueOptions> settings;
  std::optional<CertificateFacts> certificate;
  RenewalState state;
  bool state_read = false;        // state is the directory's record, or none was kept
  bool state_is_current = false;  // the window in state is for this certificate
  std::optional<RenewalState::Revocation> revoked;  // of this certificate
  std::time_t renew_at = 0;       // when renew would renew it, as far as is known
  std::string renew_basis;
  std::vector<std::string> warnings;  // about what was read, which is still shown
  std::vector<std::string> problems;
  bool failing = false;  // failures kept in state count under the current settings
  std::vector<CertificateEvent> events;  // the last few of events.log, oldest first
};

Report read_report(const std::string& dir) {
  Report r;
  r.storage = dir;
  // What others can change says nothing about what renew would do.
  if (const std::string why = untrusted_directory(dir); !why.empty()) {
    r.problems.push_back(why);
    return r;
  }
  std::string why;
  r.settings = read_settings(dir, why);
  if (!r.settings) r.problems.push_back(why);
  if (const auto chain = read_whole(dir + "/certificate.pem", why)) {
    r.certificate = read_certificate_facts(*chain, why);
    if (!r.certificate) r.problems.push_back(dir + "/certificate.pem: " + why);
  } else {
    r.problems.push_back(why);
  }
  if (auto state = read_renewal_state(dir, why)) {
    r.state = *state;
    r.state_read = true;
  } else {
    r.problems.push_back(why);
  }
  r.events = last_events(dir, kEventsShown, why);
  if (!why.empty()) r.warnings.push_back(why);
  // Failures under other settings are forgotten by the next renew.
  r.failing = (r.state.consecutive_failures || r.state.paused) && r.settings &&
              r.state.failed_settings == settings_digest(settings_json(*r.settings));
  if (r.certificate) {
    if (const auto* revoked = revocation_of(r.state, *r.certificate)) r.revoked = *revoked;
    r.state_is_current = r.state.window && r.state.certificate == r.certificate->identifier;
    r.renew_at = next_renewal_at(*r.certificate, r.state, r.renew_basis, r.warnings);
  }
  return r;
}

long days_left(const CertificateFacts& c, std::time_t now) {
  const std::time_t left = c.not_after - now;
  return static_cast<long>(left >= 0 ? left / 86400 : -((-left + 86399) / 86400));
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

void write_moment(JsonWriter& w, const char* key, std::time_t t) {
  w.key(key);
  if (t)
    w.string(utc_seconds(t));
  else
    w.null();
}

void write_event(JsonWriter& w, const char* key, const std::optional<RenewalState::Event>& e) {
  w.key(key);
  if (!e) {
    w.null();
    return;
  }
  w.begin_object();
  write_moment(w, "at", e->at);
  w.key("outcome").string(e->outcome).key("detail").string(e->detail).end_object();
}

void write_json(JsonWriter& w, const Report& r, std::time_t now) {
  w.begin_document().key("storage").string(r.storage);
  if (r.certificate) {
    const CertificateFacts& c = *r.certificate;
    w.strings("names", c.names).key("issuer").string(c.issuer);
    // Certificate dates are always known, the first second of 1970 too.
    w.key("not_before").string(utc_seconds(c.not_before)).key("not_after").string(utc_seconds(c.not_after));
    w.key("days_left").number(days_left(c, now)).key("identifier").string(c.identifier);
  } else {
    w.key("names").null().key("issuer").null().key("not_before").null().key("not_after").null();
    w.key("days_left").null().key("identifier").null();
  }
  if (r.settings) {
    w.key("directory_url").string(r.settings->directory_url);
    w.key("staging").boolean(is_staging_directory(r.settings->directory_url));
    w.key("challenge").string(r.settings->persist ? "dns-persist-01" : "dns-01");
    write_moment(w, "persist_until", r.settings->persist ? r.settings->persist_until : 0);
    w.key("profile");
    if (r.settings->profile)
      w.string(*r.settings->profile);
    else
      w.null();
  } else {
    w.key("directory_url").null().key("staging").null().key("challenge").null().key("persist_until").null();
    w.key("profile").null();
  }
  w.key("renewal_window");
  if (r.state_is_current) {
    w.begin_object();
    write_moment(w, "start", r.state.window->start);
    write_moment(w, "end", r.state.window->end);
    w.key("explanation_url").string(r.state.window->explanation_url).end_object();
  } else {
    w.null();
  }
  write_moment(w, "renewal_info_asked_at", r.state_is_current ? r.state.asked_at : 0);
  write_moment(w, "ask_again_after", r.state_is_current ? r.state.ask_again_at : 0);
  write_moment(w, "renew_at", r.renew_at);
  w.key("renew_basis").string(r.renew_basis);
  write_event(w, "last_renewal", r.state.last_renewal);
  write_event(w, "last_check", r.state.last_check);
  write_moment(w, "last_success_at", r.state.last_success_at);
  w.key("deploy_pending").boolean(r.state.deploy_pending);
  w.key("revoked");
  if (r.revoked) {
    w.begin_object().key("reason").string(r.revoked->reason);
    write_moment(w, "at", r.revoked->at);
    w.end_object();
  } else {
    w.null();
  }
  w.key("account_key");
  if (r.settings)
    w.string(r.settings->account_key.value_or(absolute_path(r.storage) + "/account.key"));
  else
    w.null();
  w.key("consecutive_failures").number(r.failing ? r.state.consecutive_failures : 0);
  write_moment(w, "next_attempt_at", r.failing && !r.state.paused ? r.state.next_attempt_at : 0);
  w.key("paused").boolean(r.failing && r.state.paused);
  w.key("last_problem").string(r.failing ? r.state.last_problem : "");
  w.key("events").begin_array();
  for (const auto& e : r.events) write_event_json(w, e);
  w.end_array();
  w.strings("warnings", r.warnings);
  w.strings("problems", r.problems);
  w.end_object();
}

void print_text(const Report& r, std::time_t now) {
  // Names, paths, the issuer and the authority's words are printed escaped.
  std::printf("%s\n", printable(r.storage).c_str());
  auto row = [](const char* label, const std::string& value) {
    std::printf("  %-13s %s\n", label, printable(value).c_str());
  };
  if (r.certificate) {
    const CertificateFacts& c = *r.certificate;
    const long days = days_left(c, now);
    row("names", joined(c.names));
    row("issuer", c.issuer);
    row("valid", utc_minutes(c.not_before) + " to " + utc_minutes(c.not_after) + ", " +
                     (days >= 0 ? std::to_string(days) + " day" + (days == 1 ? "" : "s") + " left"
                                : "expired"));
    if (r.revoked)
      row("state", "revoked (" + r.revoked->reason + ") at " + utc_minutes(r.revoked->at) +
                       "; qvacme renew replaces it");
  }
  if (r.settings)
    row("authority", r.settings->directory_url + (r.settings->profile ? ", profile " + *r.settings->profile : "") +
                         (is_staging_directory(r.settings->directory_url)
                              ? " (staging: a test certificate, not trusted by browsers)"
                              : ""));
  if (r.settings)
    row("challenge", r.settings->persist ? "dns-persist-01 (records set once, no DNS hook)" : "dns-01");
  if (r.settings && r.settings->persist) {
    const std::time_t until = r.settings->persist_until;
    row("persist until", !until                               ? "none: the records do not expire"
                         : until <= now                       ? utc_minutes(until) + " (passed: the records prove nothing)"
                         : r.renew_at && until <= r.renew_at ? utc_minutes(until) +
                                                                   " (before the next renewal: publish records with a "
                                                                   "later --persist-until)"
                                                             : utc_minutes(until));
  }
  if (r.state_is_current) {
    row("window", utc_minutes(r.state.window->start) + " to " + utc_minutes(r.state.window->end) +
                      ", from the authority" +
                      (r.state.window->explanation_url.empty() ? "" : " (" + r.state.window->explanation_url + ")"));
    row("asked", utc_minutes(r.state.asked_at) + ", again after " + utc_minutes(r.state.ask_again_at));
  } else if (r.certificate) {
    row("window", "none asked for this certificate");
  }
  if (r.certificate) row("renew at", utc_minutes(r.renew_at) + " (" + r.renew_basis + ")");
  auto event = [](const RenewalState::Event& e) {
    return e.outcome + " at " + utc_minutes(e.at) + (e.detail.empty() ? "" : ": " + e.detail);
  };
  row("last renewal", r.state.last_renewal ? event(*r.state.last_renewal) : "none");
  // Records of an older qvacme do not know it.
  if (r.state.last_success_at) row("last success", utc_minutes(r.state.last_success_at));
  if (r.state.last_check) row("last check", event(*r.state.last_check));
  if (r.settings)
    row("account", r.settings->account_key ? *r.settings->account_key + " (shared)"
                                           : r.storage + "/account.key (this directory's own)");
  if (r.failing && r.state.paused) {
    row("paused", "after " + std::to_string(r.state.authorization_failures) +
                      " runs in a row with failed authorizations (last: " + r.state.last_problem +
                      "); renew --force or a change of its settings resumes it");
  } else if (r.failing) {
    const int n = r.state.consecutive_failures;
    row("back-off", "next attempt after " + utc_minutes(r.state.next_attempt_at) + " (" + std::to_string(n) +
                        (n == 1 ? " failure" : " failures in a row") + "; last: " + r.state.last_problem + ")");
  }
  if (r.state.deploy_pending) row("deploy hook", "failed after the certificate was stored; renew runs it again");
  for (const auto& e : r.events) row("event", event_text(e));
  for (const auto& w : r.warnings) row("warning", w);
  for (const auto& p : r.problems) row("problem", p);
}

// What the metrics tell of r: the same facts as --json.
CertificateMetrics metrics_of(const Report& r) {
  CertificateMetrics m;
  m.storage = absolute_path(r.storage);
  m.readable = r.problems.empty();
  if (r.settings && !r.settings->domains.empty())
    m.name = label_name(r.settings->domains);
  else if (r.certificate && !r.certificate->names.empty())
    m.name = label_name(r.certificate->names);
  if (r.settings) {
    m.authority = authority_of(r.settings->directory_url);
    m.profile = r.settings->profile.value_or("");
  }
  if (r.certificate) {
    m.expiry = r.certificate->not_after;
    m.renew_at = r.renew_at;
  }
  if (r.state_is_current) {
    m.window_start = r.state.window->start;
    m.window_end = r.state.window->end;
  }
  if (r.state_read) {
    if (r.state.last_success_at) m.last_success = r.state.last_success_at;
    m.deploy_pending = r.state.deploy_pending;
    // Failures count under the settings they failed with.
    if (r.settings) {
      m.consecutive_failures = r.failing ? r.state.consecutive_failures : 0;
      m.paused = r.failing && r.state.paused;
      if (r.failing && !r.state.paused) m.next_attempt = r.state.next_attempt_at;
    }
  }
  return m;
}

// The metrics of dirs, and of those below a root that could not be
// searched, in the order of their paths. Only the metrics are kept, never
// a whole report. complete: every directory was read without a problem.
std::vector<CertificateMetrics> metrics_of(const std::vector<std::string>& dirs, const Unsearchable& unreadable,
                                           bool* complete = nullptr) {
  std::vector<CertificateMetrics> all;
  all.reserve(dirs.size() + unreadable.size());
  for (const auto& d : dirs) {
    const Report r = read_report(d);
    if (complete) *complete = *complete && r.problems.empty();
    all.push_back(metrics_of(r));
  }
  for (const auto& [dir, why] : unreadable) {
    CertificateMetrics m;
    m.storage = absolute_path(dir);
    all.push_back(m);
  }
  std::sort(all.begin(), all.end(),
            [](const CertificateMetrics& a, const CertificateMetrics& b) { return a.storage < b.storage; });
  return all;
}

void print_out(const std::string& text) { std::fputs(text.c_str(), stdout); }

}  // namespace

std::string storage_metrics(const std::vector<std::string>& dirs, const Unsearchable& unreadable) {
  const std::time_t now = wall_now();
  return certificate_metrics_text(metrics_of(dirs, unreadable), now);
}

int run_show(const ShowOptions& o) {
  if (o.store.url) return show_store(o);
  Unsearchable unreadable;
  const std::optional<std::vector<std::string>> found = storage_dirs_for(o.storage_dir, o.all_root, unreadable);
  if (!found) return 1;
  const std::vector<std::string>& dirs = *found;
  const std::time_t now = wall_now();
  bool complete = unreadable.empty();
  // Each report is printed as soon as it is read and then forgotten, so a
  // root of many certificates is never in memory at once; the metrics keep
  // the few facts of each that their families need.
  if (o.format == ShowFormat::kPrometheus) {
    write_certificate_metrics(metrics_of(dirs, unreadable, &complete), now, print_out);
  } else if (o.format == ShowFormat::kJson) {
    JsonWriter w;
    if (o.all_root) w.begin_array();
    for (const auto& d : dirs) {
      const Report r = read_report(d);
      complete = complete && r.problems.empty();
      write_json(w, r, now);
      print_out(w.take());
    }
    if (o.all_root) w.end_array();
    std::printf("%s\n", w.take().c_str());
  } else {
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (i) std::printf("\n");
      const Report r = read_report(dirs[i]);
      complete = complete && r.problems.empty();
      print_text(r, now);
    }
  }
  for (const auto& [dir, why] : unreadable)
    error_line("%s: cannot be searched: %s", printable(dir).c_str(), printable(why).c_str());
  return complete ? 0 : 1;
}

}  // namespace qvacme
