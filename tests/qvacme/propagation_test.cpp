// SPDX-License-Identifier: Apache-2.0
// The propagation check over a scripted DNS: zones found by walking up from
// a record's parent, aliases followed (and loops and long chains refused),
// delegations below a zone, every authoritative server asked, and servers
// that fail named with their addresses.
#include "dns/propagation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using qvacme::DnsOutcome;
using qvacme::DnsQuestion;
using qvacme::DnsRecord;
using qvacme::DnsReply;
using qvacme::PropagationCheck;
using qvacme::PropagationMode;
using qvacme::PropagationSettings;
using qvacme::RecordPlace;

DnsRecord rr(const std::string& name, uint16_t type, const std::string& data) {
  DnsRecord r;
  r.name = name;
  r.type = type;
  r.rclass = 1;
  r.data = data;
  return r;
}

DnsOutcome answer(DnsReply reply) {
  DnsOutcome o;
  o.status = DnsOutcome::Status::kAnswer;
  o.reply = std::move(reply);
  return o;
}

struct FakeServer {
  enum class Behaviour { kServes, kSilent, kRefuses, kLame };
  std::string zone;
  std::map<std::string, std::vector<std::string>> txt;
  std::map<std::string, std::string> cname;
  std::map<std::string, std::vector<std::string>> delegations;  // zone below -> its nameservers
  Behaviour behaviour = Behaviour::kServes;
};

// The resolvers know the zones and the nameservers' addresses; each
// authoritative server, keyed by address, has its own copy of its zone.
class FakeDns : public qvacme::DnsTransport {
 public:
  std::map<std::string, std::vector<std::string>> zones;  // zone -> nameservers
  std::map<std::string, std::vector<std::string>> hosts;  // host -> addresses
  std::map<std::string, FakeServer> servers;              // address -> server
  std::map<std::string, std::string> aliases;             // the resolver's CNAMEs
  bool resolver_silent = false;
  bool stop = false;
  std::vector<DnsQuestion> asked;

  std::vector<DnsOutcome> exchange(const std::vector<DnsQuestion>& questions) override {
    std::vector<DnsOutcome> out;
    for (const auto& q : questions) {
      asked.push_back(q);
      if (stop) {
        DnsOutcome o;
        o.status = DnsOutcome::Status::kStopped;
        out.push_back(o);
      } else {
        out.push_back(q.recursion ? resolve(q) : serve(q));
      }
    }
    return out;
  }

  // Puts one zone on the given servers (name -> address), all in step.
  void add_zone(const std::string& zone, const std::map<std::string, std::string>& ns) {
    for (const auto& [name, ip] : ns) {
      zones[zone].push_back(name);
      hosts[name].push_back(ip);
      servers[ip].zone = zone;
    }
  }
  FakeServer& at(const std::string& ip) { return servers.at(ip); }
  // Sets a TXT value or an alias on every server of zone.
  void everywhere(const std::string& zone, const std::string& name, const std::string& txt,
                  const std::string& alias = "") {
    for (auto& [ip, s] : servers) {
      if (s.zone != zone) continue;
      if (!txt.empty()) s.txt[name].push_back(txt);
      if (!alias.empty()) s.cname[name] = alias;
    }
  }
  std::vector<std::string> resolver_names() const {
    std::vector<std::string> names;
    for (const auto& q : asked)
      if (q.recursion) names.push_back(q.name);
    return names;
  }

 private:
  static DnsOutcome silence() {
    DnsOutcome o;
    o.status = DnsOutcome::Status::kNoAnswer;
    o.error = "no answer after 3 tries";
    return o;
  }

  DnsOutcome resolve(const DnsQuestion& q) const {
    if (resolver_silent) return silence();
    DnsReply r;
    std::string name = q.name;
    if (auto a = aliases.find(name); a != aliases.end()) {
      r.answers.push_back(rr(name, qvacme::kDnsCname, a->second));
      name = a->second;
    }
    if (q.type == qvacme::kDnsSoa) {
      std::string best;
      bool found = false;
      for (const auto& [zone, ns] : zones)
        if (qvacme::dns_name_within(name, zone) && (!found || zone.size() > best.size())) {
          best = zone;
          found = true;
        }
      if (found && best == name) {
        r.answers.push_back(rr(best, qvacme::kDnsSoa, zones.at(best)[0]));
      } else if (found) {
        r.rcode = qvacme::kRcodeNxDomain;
        r.authority.push_back(rr(best, qvacme::kDnsSoa, zones.at(best)[0]));
      }
    } else if (q.type == qvacme::kDnsNs) {
      if (auto z = zones.find(q.name); z != zones.end())
        for (const auto& ns : z->second) r.answers.push_back(rr(q.name, qvacme::kDnsNs, ns));
    } else if (auto h = hosts.find(q.name); h != hosts.end()) {
      for (const auto& ip : h->second) {
        const bool v6 = ip.find(':') != std::string::npos;
        if (v6 == (q.type == qvacme::kDnsAaaa)) r.answers.push_back(rr(q.name, q.type, ip));
      }
    }
    return answer(r);
  }

  DnsOutcome serve(const DnsQuestion& q) const {
    auto it = servers.find(q.servers.at(0).ip);
    if (it == servers.end()) return silence();
    const FakeServer& s = it->second;
    DnsReply r;
    switch (s.behaviour) {
      case FakeServer::Behaviour::kSilent: return silence();
      case FakeServer::Behaviour::kRefuses: r.rcode = qvacme::kRcodeRefused; return answer(r);
      case FakeServer::Behaviour::kLame: return answer(r);
      case FakeServer::Behaviour::kServes: break;
    }
    for (const auto& [below, ns] : s.delegations)
      if (qvacme::dns_name_within(q.name, below)) {
        for (const auto& n : ns) r.authority.push_back(rr(below, qvacme::kDnsNs, n));
        return answer(r);
      }
    r.authoritative = true;
    if (auto c = s.cname.find(q.name); c != s.cname.end()) {
      r.answers.push_back(rr(q.name, qvacme::kDnsCname, c->second));
    } else if (auto t = s.txt.find(q.name); t != s.txt.end()) {
      if (q.type == qvacme::kDnsTxt)
        for (const auto& v : t->second) r.answers.push_back(rr(q.name, qvacme::kDnsTxt, v));
    } else {
      r.rcode = qvacme::kRcodeNxDomain;
      r.authority.push_back(rr(s.zone, qvacme::kDnsSoa, "ns"));
    }
    return answer(r);
  }
};

class Propagation : public ::testing::Test {
 protected:
  void SetUp() override {
    dns.add_zone("example.test", {{"ns1.example.test", "127.0.0.2"}, {"ns2.example.test", "127.0.0.3"}});
    // ns1 has an IPv6 address as well.
    if (!qvacme::dns_server_routable({"::1", 53})) GTEST_SKIP() << "no IPv6 loopback on this host";
    dns.hosts["ns1.example.test"].push_back("::1");
    dns.servers["::1"].zone = "example.test";
    dns.add_zone("test", {{"ns.test", "127.0.0.10"}});
    dns.add_zone("delegated.test", {{"ns.delegated.test", "127.0.0.4"}});
    settings.resolvers = {qvacme::DnsServer{"127.0.0.1", 5300}};
    settings.authoritative_port = 5301;
  }

  PropagationCheck make() {
    return PropagationCheck(dns, settings, [this](const std::string& line) { notes.push_back(line); });
  }
  bool noted(const std::string& part) const {
    for (const auto& n : notes)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }

  FakeDns dns;
  PropagationSettings settings;
  std::vector<std::string> notes;
};

TEST_F(Propagation, FindsTheZoneWithoutAskingResolversAboutTheRecord) {
  PropagationCheck check = make();
  RecordPlace place;
  std::string error;
  ASSERT_TRUE(check.locate("_acme-challenge.www.example.test.", place, error)) << error;
  EXPECT_TRUE(place.located);
  EXPECT_EQ(place.zone, "example.test");
  EXPECT_EQ(place.chain, std::vector<std::string>{"_acme-challenge.www.example.test"});
  std::vector<std::string> servers;
  for (const auto& s : place.servers) servers.push_back(qvacme::describe(s));
  EXPECT_EQ(servers, (std::vector<std::string>{"ns1.example.test (127.0.0.2:5301)", "ns1.example.test ([::1]:5301)",
                                               "ns2.example.test (127.0.0.3:5301)"}));
  // A negative answer for the record's own name would stay in the resolver's cache.
  for (const auto& name : dns.resolver_names()) EXPECT_NE(name, "_acme-challenge.www.example.test");
  for (const auto& q : dns.asked) {
    EXPECT_EQ(q.servers.size(), 1u);
    EXPECT_EQ(q.servers[0].port, q.recursion ? 5300 : 5301);
  }
  EXPECT_TRUE(noted("_acme-challenge.www.example.test: zone example.test, authoritative servers ns1.example.test "
                    "(127.0.0.2:5301), ns1.example.test ([::1]:5301), ns2.example.test (127.0.0.3:5301)"));
}

TEST_F(Propagation, AParentThatIsAnAliasDoesNotLendItsTargetsZone) {
  // www.a.example.test, in the zone a.example.test, points to a name in
  // example.test: the SOA that ends the resolver's answer is example.test's.
  dns.add_zone("a.example.test", {{"ns.a.example.test", "127.0.0.6"}});
  dns.aliases["www.a.example.test"] = "host.example.test";
  PropagationCheck check = make();
  RecordPlace place;
  std::string error;
  ASSERT_TRUE(check.locate("_acme-challenge.www.a.example.test", place, error)) << error;
  EXPECT_EQ(place.zone, "a.example.test");
}

TEST_F(Propagation, VisibleOnlyWhenEveryServerHasEveryValue) {
  PropagationCheck check = make();
  RecordPlace place;
  std::string error;
  ASSERT_TRUE(check.locate("_acme-challenge.example.test", place, error)) << error;
  const std::string name = "_acme-challenge.example.test";
  // A name and its wildcard: two values at one name.
  const std::vector<PropagationCheck::Wanted> wanted = {{&place, "base"}, {&place, "wild"}};
  std::vector<PropagationCheck::Seen> seen;

  dns.at("127.0.0.2").txt[name] = {"base", "wild"};  // the primary has both
  dns.at("::1").txt[name] = {"base", "wild"};
  dns.at("127.0.0.3").txt[name] = {"base"};  // the secondary lags behind
  ASSERT_TRUE(check.check(wanted, seen, error));
  EXPECT_TRUE(seen[0].visible) << seen[0].missing;
  EXPECT_FALSE(seen[1].visible);
  EXPECT_EQ(seen[1].missing, "not yet on ns2.example.test (127.0.0.3:5301)");

  dns.at("127.0.0.3").txt[name].push_back("wild");
  ASSERT_TRUE(check.check(wanted, seen, error));
  EXPECT_TRUE(seen[0].visible && seen[1].visible) << seen[1].missing;

  // Each server was asked once per round, not once per value.
  size_t to_secondary = 0;
  for (const auto& q : dns.asked)
    if (!q.recursion && q.servers[0].ip == "127.0.0.3" && q.name == name) ++to_secondary;
  EXPECT_EQ(to_secondary, 3u);  // locate, then two rounds
}

TEST_F(Propagation, ServersThatFailAreNamed) {
  PropagationCheck check = make();
  RecordPlace place;
  std::string error;
  ASSERT_TRUE(check.locate("_acme-challenge.example.test", place, error)) << error;
  dns.everywhere("example.test", "_acme-challenge.example.test", "v");
  dns.at("127.0.0.2").behaviour = FakeServer::Behaviour::kSilent;
  dns.at("::1").behaviour = FakeServer::Behaviour::kRefuses;
  dns.at("127.0.0.3").behaviour = FakeServer::Behaviour::kLame;
  std::vector<PropagationCheck::Seen> seen;
  ASSERT_TRUE(check.check({{&place, "v"}}, seen, error));
  EXPECT_FALSE(seen[0].visible);
  EXPECT_EQ(seen[0].missing,
            "ns1.example.test (127.0.0.2:5301): no answer after 3 tries; ns1.example.test ([::1]:5301): refused; "
            "ns2.example.test (127.0.0.3:5301): not authoritative for example.test");
}

TEST_F(Propagation, FollowsAliasesToTheirZone) {
  dns.everywhere("example.test", "_acme-challenge.a.example.test", "", "a.alias.example.test");
  dns.everywhere("example.test", "a.alias.example.test", "", "a.delegated.test");
  PropagationCheck check = make();
  RecordPlace place;
  std::string error;
  ASSERT_TRUE(check.locate("_acme-challenge.a.example.test", place, error)) << error;
  EXPECT_EQ(place.chain, (std::vector<std::string>{"_acme-challenge.a.example.test", "a.alias.example.test",
                                                   "a.delegated.test"}));
  EXPECT_EQ(place.target(), "a.delegated.test");
  EXPECT_EQ(place.zone, "delegated.test");
  ASSERT_EQ(place.servers.size(), 1u);
  EXPECT_EQ(place.servers[0].address.ip, "127.0.0.4");
  EXPECT_TRUE(noted("_acme-challenge.a.example.test: CNAME followed, the record goes to a.delegated.test "
                    "(_acme-challenge.a.example.test -> a.alias.example.test -> a.delegated.test)"));

  std::vector<PropagationCheck::Seen> seen;
  dns.everywhere("delegated.test", "a.delegated.test", "v");
  ASSERT_TRUE(check.check({{&place, "v"}}, seen, error));
  EXPECT_TRUE(seen[0].visible) << seen[0].missing;
}

TEST_F(Propagation, WithoutFollowingAnAliasStaysAndShows) {
  settings.follow_cname = false;
  dns.everywhere("example.test", "_acme-challenge.a.example.test", "", "a.delegated.test");
  PropagationCheck check = make();
  RecordPlace place;
  std::string error;
  ASSERT_TRUE(check.locate("_acme-challenge.a.example.test", place, error)) << error;
  EXPECT_EQ(place.target(), "_acme-challenge.a.example.test");
  std::vector<PropagationCheck::Seen> seen;
  ASSERT_TRUE(check.check({{&place, "v"}}, seen, error));
  EXPECT_FALSE(seen[0].visible);
  EXPECT_EQ(seen[0].missing.find("ns1.example.test (127.0.0.2:5301) answers with a CNAME to a.delegated.test"), 0u)
      << seen[0].missing;

  // Nor does the resolver check look anything up to place a record.
  settings.mode = PropagationMode::kResolvers;
  dns.asked.clear();
  PropagationCheck resolvers = make();
  ASSERT_TRUE(resolvers.locate("_acme-challenge.a.example.test", place, error)) << error;
  EXPECT_TRUE(dns.asked.empty());
}

TEST_F(Propagation, RefusesLoopsLongChainsAndTargetsThatAreNotHostNames) {
  // Labels of 63, 63, 63 and 48 characters before "example.test": 253 in all.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(47, 'd') + "-.example.test";
  const std::string too_long = "e" + long_name;
  const std::string not_a_host = "_acme-challenge.a.example.test: CNAME target ";
  const struct {
    const char* what;
    std::vector<std::string> chain;  // each name an alias of the next
    bool ok;
    std::string error;
  } cases[] = {
      {"loop", {"_acme-challenge.a.example.test", "b.example.test", "_acme-challenge.a.example.test"}, false,
       "_acme-challenge.a.example.test: CNAME loop: _acme-challenge.a.example.test -> b.example.test -> "
       "_acme-challenge.a.example.test"},
      {"alias of itself", {"_acme-challenge.a.example.test", "_acme-challenge.a.example.test"}, false,
       "_acme-challenge.a.example.test: CNAME loop: _acme-challenge.a.example.test -> "
       "_acme-challenge.a.example.test"},
      {"8 steps", {"_acme-challenge.a.example.test", "s1.example.test", "s2.example.test", "s3.example.test",
                   "s4.example.test", "s5.example.test", "s6.example.test", "s7.example.test", "s8.example.test"},
       true, ""},
      {"9 steps", {"_acme-challenge.a.example.test", "s1.example.test", "s2.example.test", "s3.example.test",
                   "s4.example.test", "s5.example.test", "s6.example.test", "s7.example.test", "s8.example.test",
                   "s9.example.test"},
       false,
       "_acme-challenge.a.example.test: more than 8 CNAME steps: _acme-challenge.a.example.test -> "
       "s1.example.test -> s2.example.test -> s3.example.test -> s4.example.test -> s5.example.test -> "
       "s6.example.test -> s7.example.test -> s8.example.test -> s9.example.test"},
      // A target reaches the hook's command line: only host names may.
      {"shell words", {"_acme-challenge.a.example.test", "$(touch${ifs}x);`id`|x'\".z.test"}, false,
       "_acme-challenge.a.example.test: CNAME target $(touch${ifs}x);`id`|x'\".z.test is not a host name"},
      {"an option", {"_acme-challenge.a.example.test", "--help.z.test"}, false,
       "_acme-challenge.a.example.test: CNAME target --help.z.test is not a host name"},
      {"a label starting with -", {"_acme-challenge.a.example.test", "a.-b.example.test"}, false,
       "_acme-challenge.a.example.test: CNAME target a.-b.example.test is not a host name"},
      {"a blank, as the reader writes it", {"_acme-challenge.a.example.test", "a\\032b.example.test"}, false,
       "_acme-challenge.a.example.test: CNAME target a\\032b.example.test is not a host name"},
      {"254 characters", {"_acme-challenge.a.example.test", too_long}, false,
       not_a_host + too_long + " is not a host name"},
      {"253 characters, a label ending in -", {"_acme-challenge.a.example.test", long_name}, true, ""},
      {"underscores and digits", {"_acme-challenge.a.example.test", "_acme-challenge.0-9.example.test"}, true, ""},
  };
  for (const auto& c : cases) {
    for (auto& [ip, s] : dns.servers) s.cname.clear();
    for (size_t i = 0; i + 1 < c.chain.size(); ++i) dns.everywhere("example.test", c.chain[i], "", c.chain[i + 1]);
    PropagationCheck check = make();
    RecordPlace place;
    std::string error;
    EXPECT_EQ(check.locate(c.chain[0], place, error), c.ok) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    if (c.ok) {
      EXPECT_EQ(place.chain, c.chain) << c.what;
    }
  }
}

TEST_F(Propagation, GoesDownADelegationBelowTheZone) {
  // _acme-challenge.b.example.test is a zone of its own, on another server.
  dns.zones["_acme-challenge.b.example.test"] = {"ns.acme.test"};
  dns.hosts["ns.acme.test"] = {"127.0.0.5"};
  dns.servers["127.0.0.5"].zone = "_acme-challenge.b.example.test";
  for (const char* ip : {"127.0.0.2", "::1", "127.0.0.3"})
    dns.at(ip).delegations["_acme-challenge.b.example.test"] = {"ns.acme.test"};
  // The walk up starts at b.example.test, which the resolver places in
  // example.test; the servers there tell of the zone cut.
  PropagationCheck check = make();
  RecordPlace place;
  std::string error;
  ASSERT_TRUE(check.locate("_acme-challenge.b.example.test", place, error)) << error;
  EXPECT_EQ(place.zone, "_acme-challenge.b.example.test");
  ASSERT_EQ(place.servers.size(), 1u);
  EXPECT_EQ(qvacme::describe(place.servers[0]), "ns.acme.test (127.0.0.5:5301)");
}

TEST_F(Propagation, UnreachableServersStopTheAuthoritativeCheckOnly) {
  for (auto& [ip, s] : dns.servers) s.behaviour = FakeServer::Behaviour::kSilent;
  PropagationCheck check = make();
  RecordPlace place;
  std::string error;
  EXPECT_FALSE(check.locate("_acme-challenge.example.test", place, error));
  EXPECT_EQ(error,
            "no authoritative server of example.test answered for _acme-challenge.example.test: "
            "ns1.example.test (127.0.0.2:5301): no answer after 3 tries; ns1.example.test ([::1]:5301): no answer "
            "after 3 tries; ns2.example.test (127.0.0.3:5301): no answer after 3 tries; where they cannot be "
            "reached from here, --propagation-check resolvers checks through the resolvers instead");

  // The resolver check only wanted to know of aliases, and goes on without.
  settings.mode = PropagationMode::kResolvers;
  PropagationCheck resolvers = make();
  error.clear();
  ASSERT_TRUE(resolvers.locate("_acme-challenge.example.test", place, error)) << error;
  EXPECT_EQ(place.target(), "_acme-challenge.example.test");
  EXPECT_FALSE(place.located);
  EXPECT_TRUE(noted("_acme-challenge.example.test: not known whether it is an alias (no authoritative server"));
}

TEST_F(Propagation, ResolverTroubleAndStops) {
  dns.resolver_silent = true;
  {
    PropagationCheck check = make();
    RecordPlace place;
    std::string error;
    EXPECT_FALSE(check.locate("_acme-challenge.example.test", place, error));
    EXPECT_EQ(error, "the resolver 127.0.0.1:5300: no answer after 3 tries for the SOA of example.test");
  }
  dns.resolver_silent = false;
  dns.zones.clear();
  dns.asked.clear();
  {
    PropagationCheck check = make();
    RecordPlace place;
    std::string error;
    EXPECT_FALSE(check.locate("_acme-challenge.nowhere.invalid", place, error));
    EXPECT_EQ(error, "no zone found above _acme-challenge.nowhere.invalid through the resolver 127.0.0.1:5300");
    // Every label up to the root was tried.
    EXPECT_EQ(dns.resolver_names(), (std::vector<std::string>{"nowhere.invalid", "invalid", ""}));
  }
  dns.stop = true;
  {
    PropagationCheck check = make();
    RecordPlace place;
    std::string error;
    EXPECT_FALSE(check.locate("_acme-challenge.example.test", place, error));
    EXPECT_EQ(error, "stopped");
    std::vector<PropagationCheck::Seen> seen;
    place.servers = {{"ns", {"127.0.0.2", 53}}};
    EXPECT_FALSE(check.check({{&place, "v"}}, seen, error));
    EXPECT_EQ(error, "stopped");
  }
}

}  // namespace
