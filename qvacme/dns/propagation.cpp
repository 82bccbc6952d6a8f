// SPDX-License-Identifier: Apache-2.0
#include "dns/propagation.h"

#include <algorithm>
#include <set>

namespace qvacme {
namespace {

constexpr size_t kMaxZoneSteps = 130;  // more than a 253-byte name has labels
constexpr size_t kMaxReferrals = 8;

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

bool stopped(const std::vector<DnsOutcome>& outcomes, std::string& error) {
  for (const auto& o : outcomes)
    if (o.status == DnsOutcome::Status::kStopped) {
      error = "stopped";
      return true;
    }
  return false;
}

// A CNAME target comes from a zone someone else may hold and ends up on a
// hook's command line: only a host name may, labels of letters, digits, '-'
// and '_', none starting with '-' (it would read as an option), 253
// characters at most.
bool host_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '.';
    if (c == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
      continue;
    }
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '_' && (c != '-' || label == 0)) return false;
    ++label;
  }
  return true;
}

}  // namespace

std::string describe(const NameServerAddress& server) {
  std::string where = server.address.ip;
  if (server.address.port != 53) where = to_string(server.address);
  return server.name + " (" + where + ")";
}

PropagationCheck::PropagationCheck(DnsTransport& dns, PropagationSettings settings, Note note)
    : dns_(dns), settings_(std::move(settings)), note_(std::move(note)) {}

std::string PropagationCheck::resolver_text() const {
  if (settings_.resolvers.empty()) return "the system's resolvers";
  std::vector<std::string> list;
  for (const auto& r : settings_.resolvers) list.push_back(to_string(r));
  return (list.size() == 1 ? "the resolver " : "the resolvers ") + join(list, ", ");
}

bool PropagationCheck::find_zone(const std::string& name, Zone& zone, std::string& error) {
  // Starting one label up keeps the record's own name out of the
  // resolvers' caches: a "no such name" kept there would hide the record
  // from anyone asking through them until the zone's negative TTL ran out.
  // A zone cut at the name itself shows as a referral later on.
  std::string at = dns_parent(name);
  std::string found;
  bool have = false;
  for (size_t step = 0; step < kMaxZoneSteps && !have; ++step) {
    DnsQuestion q{settings_.resolvers, true, at, kDnsSoa};
    const std::vector<DnsOutcome> o = dns_.exchange({q});
    if (stopped(o, error)) return false;
    if (o[0].status != DnsOutcome::Status::kAnswer) {
      error = resolver_text() + ": " + o[0].error + " for the SOA of " + dns_display(at);
      return false;
    }
    const DnsReply& r = o[0].reply;
    if (r.rcode != kRcodeNoError && r.rcode != kRcodeNxDomain) {
      error = resolver_text() + ": " + dns_rcode_text(r.rcode) + " for the SOA of " + dns_display(at);
      return false;
    }
    bool alias = false;
    for (const auto& rec : r.answers) {
      if (rec.name != at) continue;
      if (rec.type == kDnsCname) alias = true;
      if (rec.type == kDnsSoa) {
        have = true;
        found = at;
      }
    }
    // A negative answer carries the SOA of the zone that holds the name;
    // behind an alias it would be the SOA of the target's zone instead.
    if (!have && !alias)
      for (const auto& rec : r.authority)
        if (rec.type == kDnsSoa && dns_name_within(at, rec.name) && !have) {
          have = true;
          found = rec.name;
        }
    if (!have) {
      if (at.empty()) break;
      at = dns_parent(at);
    }
  }
  if (!have) {
    error = "no zone found above " + name + " through " + resolver_text();
    return false;
  }
  if (auto z = zones_.find(found); z != zones_.end()) {
    zone = z->second;
    return true;
  }

  DnsQuestion q{settings_.resolvers, true, found, kDnsNs};
  const std::vector<DnsOutcome> o = dns_.exchange({q});
  if (stopped(o, error)) return false;
  if (o[0].status != DnsOutcome::Status::kAnswer) {
    error = resolver_text() + ": " + o[0].error + " for the NS records of " + dns_display(found);
    return false;
  }
  std::vector<std::string> ns;
  for (const auto& rec : o[0].reply.answers)
    if (rec.type == kDnsNs && rec.name == found) ns.push_back(rec.data);
  if (ns.empty()) {
    error = "no NS records for the zone " + dns_display(found) + " through " + resolver_text();
    return false;
  }
  return zone_servers(found, ns, zone, error);
}

bool PropagationCheck::zone_servers(const std::string& zone, std::vector<std::string> ns_names, Zone& out,
                                    std::string& error) {
  if (auto z = zones_.find(zone); z != zones_.end()) {
    out = z->second;
    return true;
  }
  std::sort(ns_names.begin(), ns_names.end());
  ns_names.erase(std::unique(ns_names.begin(), ns_names.end()), ns_names.end());
  std::vector<DnsQuestion> questions;
  for (const auto& ns : ns_names) {
    questions.push_back({settings_.resolvers, true, ns, kDnsA});
    questions.push_back({settings_.resolvers, true, ns, kDnsAaaa});
  }
  const std::vector<DnsOutcome> o = dns_.exchange(questions);
  if (stopped(o, error)) return false;

  Zone z;
  z.name = zone;
  std::set<std::string> seen_ips;
  std::vector<std::string> left_out;
  for (size_t i = 0; i < ns_names.size(); ++i) {
    size_t addresses = 0;
    std::string why = "no address";
    for (size_t k = 2 * i; k < 2 * i + 2; ++k) {
      if (o[k].status != DnsOutcome::Status::kAnswer) {
        why = o[k].error;
        continue;
      }
      // The answer may lead to the addresses through an alias; every
      // address in it belongs to the name asked for.
      for (const auto& rec : o[k].reply.answers) {
        if (rec.type != kDnsA && rec.type != kDnsAaaa) continue;
        NameServerAddress s{ns_names[i], DnsServer{rec.data, settings_.authoritative_port}};
        if (!dns_server_routable(s.address)) {
          note_(describe(s) + ": no route from this host, not asked");
          continue;
        }
        ++addresses;
        if (seen_ips.insert(rec.data).second) z.servers.push_back(s);
      }
    }
    if (addresses == 0) left_out.push_back(ns_names[i] + " (" + why + ")");
  }
  if (!left_out.empty())
    note_("zone " + dns_display(zone) + ": not asked, for want of an address: " + join(left_out, ", "));
  if (z.servers.empty()) {
    error = "no authoritative server of " + dns_display(zone) + " can be asked: " +
            (left_out.empty() ? "none has an address this host can reach" : join(left_out, ", "));
    return false;
  }
  zones_[zone] = z;
  out = z;
  return true;
}

PropagationCheck::View PropagationCheck::classify(const DnsOutcome& outcome, const std::string& name,
                                                  const std::string& zone) {
  View v;
  if (outcome.status != DnsOutcome::Status::kAnswer) {
    v.error = outcome.error;
    return v;
  }
  const DnsReply& r = outcome.reply;
  if (r.truncated) {
    v.error = "truncated reply";
    return v;
  }
  if (r.rcode != kRcodeNoError && r.rcode != kRcodeNxDomain) {
    v.error = dns_rcode_text(r.rcode);
    return v;
  }
  if (r.authoritative) {
    v.kind = ViewKind::kValues;
    for (const auto& rec : r.answers) {
      if (rec.name != name) continue;
      if (rec.type == kDnsCname) {
        v.kind = ViewKind::kAlias;
        v.target = rec.data;
        v.texts.clear();
        break;
      }
      if (rec.type == kDnsTxt) v.texts.push_back(rec.data);
    }
    return v;
  }
  // Not authoritative: a delegation to a zone further down is fine, the
  // rest means the server does not serve this zone.
  if (r.rcode == kRcodeNoError && r.answers.empty()) {
    for (const auto& rec : r.authority) {
      if (rec.type != kDnsNs || rec.name == zone || !dns_name_within(rec.name, zone) ||
          !dns_name_within(name, rec.name))
        continue;
      if (v.target.empty()) v.target = rec.name;
      if (rec.name == v.target) v.ns.push_back(rec.data);
    }
    if (!v.target.empty()) {
      v.kind = ViewKind::kReferral;
      return v;
    }
  }
  v.error = "not authoritative for " + dns_display(zone);
  return v;
}

bool PropagationCheck::ask_servers(const Zone& zone, const std::string& name, uint16_t type, std::vector<View>& views,
                                   std::string& error) {
  std::vector<DnsQuestion> questions;
  for (const auto& s : zone.servers) questions.push_back({{s.address}, false, name, type});
  const std::vector<DnsOutcome> o = dns_.exchange(questions);
  if (stopped(o, error)) return false;
  views.clear();
  for (const auto& outcome : o) views.push_back(classify(outcome, name, zone.name));
  return true;
}

bool PropagationCheck::locate(const std::string& record_name, RecordPlace& out, std::string& error) {
  out = RecordPlace{};
  out.chain.push_back(normalize_dns_name(record_name));
  const bool authoritative = settings_.mode == PropagationMode::kAuthoritative;
  if (!authoritative && !settings_.follow_cname) return true;

  // Without the authoritative check the servers are asked only to tell an
  // alias; when they cannot be reached the record goes under its own name.
  auto give_up = [&](const std::string& why) {
    if (authoritative) {
      error = why;
      return false;
    }
    note_(out.target() + ": not known whether it is an alias (" + why + "); the record goes there");
    return true;
  };

  for (;;) {
    const std::string name = out.target();
    Zone zone;
    std::string why;
    if (!find_zone(name, zone, why)) return why == "stopped" ? (error = why, false) : give_up(why);

    std::vector<View> views;
    const View* alias = nullptr;
    for (size_t referrals = 0;; ++referrals) {
      // Asked for the CNAME itself, a server answers with the alias alone
      // rather than chasing it (and failing on a loop).
      if (!ask_servers(zone, name, kDnsCname, views, error)) return false;
      const View* referral = nullptr;
      bool answered = false;
      for (const auto& v : views) {
        if (v.kind == ViewKind::kAlias && !alias) alias = &v;
        if (v.kind == ViewKind::kReferral && !referral) referral = &v;
        if (v.kind == ViewKind::kValues) answered = true;
      }
      if (alias || answered) break;
      if (referral) {
        if (referrals >= kMaxReferrals) return give_up("more than 8 delegations below " + dns_display(zone.name));
        const std::string below = referral->target;
        Zone next;
        if (!zone_servers(below, referral->ns, next, why))
          return why == "stopped" ? (error = why, false) : give_up(why);
        zone = next;
        continue;
      }
      std::vector<std::string> failures;
      for (size_t i = 0; i < views.size(); ++i) failures.push_back(describe(zone.servers[i]) + ": " + views[i].error);
      return give_up("no authoritative server of " + dns_display(zone.name) + " answered for " + name + ": " +
                     join(failures, "; ") +
                     (authoritative ? "; where they cannot be reached from here, --propagation-check resolvers "
                                      "checks through the resolvers instead"
                                    : ""));
    }

    if (alias && settings_.follow_cname) {
      const std::string target = alias->target;
      if (!host_name(target)) {
        error = out.chain.front() + ": CNAME target " + dns_display(target) + " is not a host name";
        return false;
      }
      const bool loop = std::find(out.chain.begin(), out.chain.end(), target) != out.chain.end();
      out.chain.push_back(target);
      if (loop) {
        error = out.chain.front() + ": CNAME loop: " + join(out.chain, " -> ");
        return false;
      }
      if (out.chain.size() > kMaxAliases + 1) {
        error = out.chain.front() + ": more than " + std::to_string(kMaxAliases) +
                " CNAME steps: " + join(out.chain, " -> ");
        return false;
      }
      continue;
    }

    if (out.chain.size() > 1)
      note_(out.chain.front() + ": CNAME followed, the record goes to " + out.target() +
            (out.chain.size() > 2 ? " (" + join(out.chain, " -> ") + ")" : ""));
    if (!authoritative) return true;
    out.located = true;
    out.zone = zone.name;
    out.servers = zone.servers;
    std::vector<std::string> servers;
    for (const auto& s : zone.servers) servers.push_back(describe(s));
    note_(out.target() + ": zone " + dns_display(zone.name) + ", authoritative servers " + join(servers, ", "));
    return true;
  }
}

bool PropagationCheck::check(const std::vector<Wanted>& wanted, std::vector<Seen>& seen, std::string& error) {
  // One question per server and place, however many values a place holds.
  std::vector<const RecordPlace*> places;
  std::vector<size_t> first_question;
  std::vector<DnsQuestion> questions;
  for (const auto& w : wanted) {
    if (std::find(places.begin(), places.end(), w.place) != places.end()) continue;
    places.push_back(w.place);
    first_question.push_back(questions.size());
    for (const auto& s : w.place->servers) questions.push_back({{s.address}, false, w.place->target(), kDnsTxt});
  }
  const std::vector<DnsOutcome> o = dns_.exchange(questions);
  if (stopped(o, error)) return false;

  seen.assign(wanted.size(), Seen{});
  for (size_t i = 0; i < wanted.size(); ++i) {
    const RecordPlace& p = *wanted[i].place;
    const size_t base = first_question[std::find(places.begin(), places.end(), &p) - places.begin()];
    std::vector<std::string> lacking, other;
    Seen& s = seen[i];
    for (size_t k = 0; k < p.servers.size(); ++k) {
      const View v = classify(o[base + k], p.target(), p.zone);
      const std::string who = describe(p.servers[k]);
      switch (v.kind) {
        case ViewKind::kValues:
          if (std::find(v.texts.begin(), v.texts.end(), wanted[i].value) == v.texts.end()) lacking.push_back(who);
          for (const auto& t : v.texts)
            if (std::find(s.texts.begin(), s.texts.end(), t) == s.texts.end()) s.texts.push_back(t);
          break;
        case ViewKind::kAlias: other.push_back(who + " answers with a CNAME to " + v.target); break;
        case ViewKind::kReferral: other.push_back(who + " delegates " + v.target); break;
        case ViewKind::kError: other.push_back(who + ": " + v.error); break;
      }
    }
    s.visible = !p.servers.empty() && lacking.empty() && other.empty();
    if (p.servers.empty()) other.push_back("no authoritative server known");
    if (!lacking.empty()) other.insert(other.begin(), "not yet on " + join(lacking, ", "));
    s.missing = join(other, "; ");
  }
  return true;
}

}  // namespace qvacme
