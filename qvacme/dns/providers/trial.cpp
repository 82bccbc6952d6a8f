// SPDX-License-Identifier: Apache-2.0
#include "dns/providers/trial.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "dns/dns_client.h"
#include "dns/dns_reply.h"
#include "shared/stop.h"

namespace qvacme {
namespace {

// Plainly ours to an operator who finds it in the zone, and never a value
// an authority asked for.
std::string trial_value() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out = "qvacme-check-";
  for (const unsigned char b : bytes) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

int seconds_since(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

struct Published {
  RecordPlace place;
  std::string value;
  bool presented = false;
};

class Trial {
 public:
  Trial(DnsProvider& provider, const TrialSettings& settings, const std::function<void(const std::string&)>& note)
      : provider_(provider),
        s_(settings),
        note_(note),
        dns_(DnsLimits{}, [] { return stop_signal() != 0; }),
        check_(dns_, settings.propagation, note) {}

  TrialResult run(const std::vector<std::string>& names) {
    TrialResult r;
    r.detail = locate(names);
    if (r.detail.empty()) r.detail = present_all();
    if (r.detail.empty()) r.detail = wait_until_live();
    if (r.detail.empty()) r.detail = wait_until_seen();
    const std::string removed = cleanup_all();
    if (r.detail.empty()) r.detail = removed;
    if (!r.detail.empty()) return r;
    r.ok = true;
    std::vector<std::string> where;
    for (const auto& p : records_) where.push_back(p.place.target());
    r.detail = "a test value published at " + join(where) + ", " + seen_ + ", and removed";
    return r;
  }

 private:
  std::string stopped() const {
    return stop_signal() ? "interrupted by signal " + std::to_string(stop_signal()) : "";
  }

  std::string locate(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const std::string base = normalize_dns_name(name.rfind("*.", 0) == 0 ? name.substr(2) : name);
      const std::string record = "_acme-challenge." + base;
      if (std::any_of(records_.begin(), records_.end(), [&](const Published& p) { return p.place.chain[0] == record; }))
        continue;
      Published p;
      std::string error;
      if (!check_.locate(record, p.place, error)) return stopped().empty() ? error : stopped();
      p.value = trial_value();
      records_.push_back(std::move(p));
    }
    return "";
  }

  std::string present_all() {
    for (auto& p : records_) {
      if (const std::string why = stopped(); !why.empty()) return why;
      note_("present " + p.place.target() + ". (test value)");
      const RecordNameLock lock(s_.lock_dir, p.place.target(), s_.call_seconds);
      if (!lock.held()) return lock.why();
      const std::string why = provider_.present(p.place.target(), p.value);
      p.presented = why.empty() || provider_.needs_cleanup(p.place.target(), p.value);
      if (!why.empty()) return why;
    }
    return "";
  }

  // Both waits look until the time limit; look gives "" once all is there,
  // else what is still missing.
  std::string wait(const char* what, const std::function<std::string()>& look) {
    const auto start = Clock::now();
    std::string missing;
    const Polled p = poll_until(s_.wait_seconds, s_.interval_seconds, [&] {
      missing = look();
      if (missing.empty()) return Look::kThere;
      note_(std::string(what) + ": " + missing);
      return Look::kNotYet;
    });
    waited_ = seconds_since(start);
    if (p == Polled::kThere) return "";
    if (p == Polled::kStopped) return stopped();
    return std::string(what) + " after " + std::to_string(waited_) + " s: " + missing;
  }

  std::string wait_until_live() {
    return wait("the DNS provider has not made the test value live", [this] {
      std::vector<std::string> pending;
      for (const auto& p : records_) {
        std::string why;
        if (provider_.is_live(p.place.target(), p.value, why) == DnsProvider::Live::kNo)
          pending.push_back(p.place.target() + (why.empty() ? "" : " (" + why + ")"));
      }
      return join(pending);
    });
  }

  std::string wait_until_seen() {
    if (s_.propagation.mode != PropagationMode::kAuthoritative) {
      seen_ = std::string("not looked for (--propagation-check ") +
              (s_.propagation.mode == PropagationMode::kNone ? "none" : "resolvers") + ")";
      return "";
    }
    std::vector<PropagationCheck::Wanted> wanted;
    for (const auto& p : records_) wanted.push_back({&p.place, p.value});
    const std::string why = wait("the test value is not at every authoritative server", [&] {
      std::vector<PropagationCheck::Seen> seen;
      std::string error;
      if (!check_.check(wanted, seen, error)) return error.empty() ? std::string("stopped") : error;
      std::vector<std::string> missing;
      for (size_t i = 0; i < seen.size(); ++i)
        if (!seen[i].visible) missing.push_back(records_[i].place.target() + " (" + seen[i].missing + ")");
      return join(missing);
    });
    if (!why.empty()) return why;
    size_t servers = 0;
    for (const auto& p : records_) servers += p.place.servers.size();
    seen_ = "seen at " + std::to_string(servers) + " authoritative server" + (servers == 1 ? "" : "s") + " after " +
            std::to_string(waited_) + " s";
    return "";
  }

  // Every value presented, whatever came before; the first failure is told.
  std::string cleanup_all() {
    std::string first;
    for (auto& p : records_) {
      if (!p.presented) continue;
      note_("cleanup " + p.place.target() + ". (test value)");
      const RecordNameLock lock(s_.lock_dir, p.place.target(), s_.call_seconds);
      const std::string why = lock.held() ? provider_.cleanup(p.place.target(), p.value) : lock.why();
      if (!why.empty() && first.empty()) first = "removing the test value: " + why;
      p.presented = !why.empty();
    }
    return first;
  }

  DnsProvider& provider_;
  const TrialSettings& s_;
  const std::function<void(const std::string&)>& note_;
  CaresTransport dns_;
  PropagationCheck check_;
  std::vector<Published> records_;
  std::string seen_;
  int waited_ = 0;
};

}  // namespace

TrialResult try_provider(DnsProvider& provider, const std::vector<std::string>& names, const TrialSettings& settings,
                         const std::function<void(const std::string&)>& note) {
  Trial trial(provider, settings, note);
  return trial.run(names);
}

}  // namespace qvacme
