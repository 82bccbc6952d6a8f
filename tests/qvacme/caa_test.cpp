// SPDX-License-Identifier: Apache-2.0
// CAA judged record set by record set, and the climb to the relevant set.
#include "dns/caa.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using qvacme::CaaProperty;
using qvacme::CaaRequest;
using Kind = qvacme::CaaVerdict::Kind;

const char kAccount[] = "https://ca.example/acct/17";

CaaRequest request(bool wildcard = false, std::vector<std::string> identities = {"ca.example"},
                   std::string account = kAccount) {
  CaaRequest r;
  r.wildcard = wildcard;
  r.identities = std::move(identities);
  r.account_uri = std::move(account);
  return r;
}

TEST(Caa, JudgesRecordSets) {
  const struct {
    const char* what;
    std::vector<CaaProperty> set;
    CaaRequest req;
    Kind kind;
    const char* why_part;  // a part of the reason
  } cases[] = {
      {"no records", {}, request(), Kind::kAllowed, "no CAA records"},
      {"ours", {{0, "issue", "ca.example"}}, request(), Kind::kAllowed, "allows this authority"},
      {"tag and issuer in other case, blanks", {{0, "ISSUE", "  CA.Example ; "}}, request(), Kind::kAllowed, ""},
      {"identity with a final dot", {{0, "issue", "ca.example"}}, request(false, {"CA.example."}), Kind::kAllowed, ""},
      {"another authority", {{0, "issue", "other.example"}}, request(), Kind::kRefused,
       "issue allows only other.example, not the authority (ca.example)"},
      {"one of two", {{0, "issue", "other.example"}, {0, "issue", "ca.example"}}, request(), Kind::kAllowed, ""},
      {"no one", {{0, "issue", ";"}}, request(), Kind::kRefused, "allows no authority at all"},
      {"only iodef", {{0, "iodef", "mailto:x@example.org"}}, request(), Kind::kAllowed, "no issue property"},
      {"only issuewild, plain name", {{0, "issuewild", ";"}}, request(), Kind::kAllowed, "no issue property"},
      {"issuewild rules a wildcard", {{0, "issue", "other.example"}, {0, "issuewild", "ca.example"}}, request(true),
       Kind::kAllowed, ""},
      {"issuewild forbids a wildcard", {{0, "issue", "ca.example"}, {0, "issuewild", ";"}}, request(true),
       Kind::kRefused, "issuewild allows no authority"},
      {"issue serves a wildcard without issuewild", {{0, "issue", "ca.example"}}, request(true), Kind::kAllowed, ""},
      {"issuewild is ignored for a plain name", {{0, "issue", "ca.example"}, {0, "issuewild", ";"}}, request(false),
       Kind::kAllowed, ""},
      {"critical unknown property", {{0, "issue", "ca.example"}, {128, "tbs", "x"}}, request(), Kind::kRefused,
       "critical property"},
      {"unknown property, not critical", {{0, "issue", "ca.example"}, {0, "tbs", "x"}}, request(), Kind::kAllowed, ""},
      {"critical issue is known", {{128, "issue", "ca.example"}}, request(), Kind::kAllowed, ""},
      {"our account", {{0, "issue", std::string("ca.example; accounturi=") + kAccount}}, request(), Kind::kAllowed, ""},
      {"another account", {{0, "issue", "ca.example; accounturi=https://ca.example/acct/18"}}, request(),
       Kind::kRefused, "allows only the account https://ca.example/acct/18, not https://ca.example/acct/17"},
      {"an account, and none yet", {{0, "issue", "ca.example; accounturi=https://ca.example/acct/18"}},
       request(false, {"ca.example"}, ""), Kind::kRefused, "there is no account yet"},
      {"dns-01 listed", {{0, "issue", "ca.example; validationmethods=http-01,DNS-01"}}, request(), Kind::kAllowed, ""},
      {"dns-01 not listed", {{0, "issue", "ca.example; validationmethods=http-01,tls-alpn-01"}}, request(),
       Kind::kRefused, "allows only the validation methods http-01,tls-alpn-01, not dns-01"},
      {"both parameters, blanks around =",
       {{0, "issue", std::string("ca.example;validationmethods = dns-01 ; accounturi=") + kAccount}}, request(),
       Kind::kAllowed, ""},
      {"unknown parameter ignored", {{0, "issue", "ca.example; policy=ev"}}, request(), Kind::kAllowed, ""},
      {"a record for another account beside ours",
       {{0, "issue", "ca.example; accounturi=https://ca.example/acct/18"},
        {0, "issue", std::string("ca.example; accounturi=") + kAccount}},
       request(), Kind::kAllowed, ""},
      {"malformed: a parameter without =", {{0, "issue", "ca.example; accounturi"}}, request(), Kind::kRefused,
       "is malformed and allows no one"},
      {"malformed: two issuers", {{0, "issue", "ca.example other.example"}}, request(), Kind::kRefused, "malformed"},
      {"malformed: empty label", {{0, "issue", "ca..example"}}, request(), Kind::kRefused, "malformed"},
      {"identity unknown, some authority allowed", {{0, "issue", "ca.example"}}, request(false, {}),
       Kind::kUnknown, "allows ca.example; the authority's directory names no CAA identity"},
      {"identity unknown, no one allowed", {{0, "issue", ";"}}, request(false, {}), Kind::kRefused, "no authority"},
      {"identity unknown, only another account", {{0, "issue", "x.example; accounturi=https://x.example/1"}},
       request(false, {}), Kind::kRefused, "allows only the account https://x.example/1"},
      {"identity unknown, only other methods", {{0, "issue", "x.example; validationmethods=http-01"}},
       request(false, {}), Kind::kRefused, "not dns-01"},
  };
  for (const auto& c : cases) {
    const qvacme::CaaVerdict v = qvacme::judge_caa(c.set, c.req);
    EXPECT_EQ(static_cast<int>(v.kind), static_cast<int>(c.kind)) << c.what << ": " << v.why;
    EXPECT_NE(v.why.find(c.why_part), std::string::npos) << c.what << ": " << v.why;
    EXPECT_EQ(v.why.find('\n'), std::string::npos) << c.what;
  }
}

TEST(Caa, TextAsZoneFilesWriteIt) {
  EXPECT_EQ(qvacme::caa_text({128, "issue", "ca.example; a=\"b\"\n"}), "128 issue \"ca.example; a=\\\"b\\\"\\010\"");
}

// Answers by name, as a recursive resolver would; every question is kept.
class ScriptedResolver : public qvacme::DnsTransport {
 public:
  std::map<std::string, qvacme::DnsOutcome> answers;
  std::vector<qvacme::DnsQuestion> asked;
  std::vector<qvacme::DnsOutcome> exchange(const std::vector<qvacme::DnsQuestion>& questions) override {
    std::vector<qvacme::DnsOutcome> out;
    for (const auto& q : questions) {
      asked.push_back(q);
      auto a = answers.find(q.name);
      if (a != answers.end()) {
        out.push_back(a->second);
        continue;
      }
      qvacme::DnsOutcome nx;
      nx.status = qvacme::DnsOutcome::Status::kAnswer;
      nx.reply.rcode = qvacme::kRcodeNxDomain;
      out.push_back(nx);
    }
    return out;
  }
  void caa_at(const std::string& name, const std::string& owner, const std::string& value) {
    qvacme::DnsOutcome& o = answers[name];
    o.status = qvacme::DnsOutcome::Status::kAnswer;
    qvacme::DnsRecord rec;
    rec.name = owner;
    rec.type = qvacme::kDnsCaa;
    rec.caa_tag = "issue";
    rec.data = value;
    o.reply.answers.push_back(rec);
  }
};

TEST(Caa, ClimbsToTheFirstNameWithRecords) {
  ScriptedResolver dns;
  dns.caa_at("example.org", "example.org", "ca.example");
  qvacme::CaaRecordSet set;
  std::string error;
  ASSERT_TRUE(qvacme::find_relevant_caa(dns, {{"127.0.0.1", 5353}}, "a.b.example.org", set, error)) << error;
  EXPECT_EQ(set.owner, "example.org");
  ASSERT_EQ(set.properties.size(), 1u);
  EXPECT_EQ(set.properties[0].value, "ca.example");
  ASSERT_EQ(dns.asked.size(), 3u);  // a.b.example.org, b.example.org, example.org
  EXPECT_EQ(dns.asked[0].type, qvacme::kDnsCaa);
  EXPECT_TRUE(dns.asked[0].recursion);
  EXPECT_EQ(dns.asked[0].servers[0].port, 5353);

  // Behind an alias the records are the target's; nothing above is asked.
  ScriptedResolver aliased;
  aliased.caa_at("www.example.org", "cdn.example.net", "other.example");
  ASSERT_TRUE(qvacme::find_relevant_caa(aliased, {}, "www.example.org", set, error)) << error;
  EXPECT_EQ(set.owner, "www.example.org");
  EXPECT_EQ(set.properties.size(), 1u);
  EXPECT_EQ(aliased.asked.size(), 1u);

  // None up to the top-level domain; the root is never asked.
  ScriptedResolver none;
  ASSERT_TRUE(qvacme::find_relevant_caa(none, {}, "a.example.org", set, error)) << error;
  EXPECT_EQ(set.owner, "");
  EXPECT_TRUE(set.properties.empty());
  EXPECT_EQ(none.asked.back().name, "org");
}

TEST(Caa, ALookupThatFailsIsNoEmptySet) {
  ScriptedResolver dns;
  dns.answers["b.example.org"].status = qvacme::DnsOutcome::Status::kAnswer;
  dns.answers["b.example.org"].reply.rcode = qvacme::kRcodeServFail;
  dns.answers["c.example.org"].status = qvacme::DnsOutcome::Status::kNoAnswer;
  dns.answers["c.example.org"].error = "no answer after 3 tries";
  dns.answers["d.example.org"].status = qvacme::DnsOutcome::Status::kAnswer;
  dns.answers["d.example.org"].reply.rcode = qvacme::kRcodeRefused;
  dns.answers["e.example.org"].status = qvacme::DnsOutcome::Status::kAnswer;
  dns.answers["e.example.org"].reply.rcode = 9;
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"a.b.example.org", "127.0.0.1:53: server failure for the CAA records of b.example.org"},
      {"d.example.org", "127.0.0.1:53: refused for the CAA records of d.example.org"},
      {"e.example.org", "127.0.0.1:53: response code 9 for the CAA records of e.example.org"},
      {"c.example.org", "127.0.0.1:53: no answer after 3 tries for the CAA records of c.example.org"},
  };
  for (const auto& c : cases) {
    qvacme::CaaRecordSet set;
    std::string error;
    EXPECT_FALSE(qvacme::find_relevant_caa(dns, {{"127.0.0.1", 53}}, c.name, set, error)) << c.name;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace

// A record's bytes reach the verdict as zone files write them: one line of
// ASCII however the tag or the issuer is spelled.
TEST(Caa, VerdictsAndRecordsAreOneLineOfAscii) {
  const qvacme::CaaProperty odd{0, "issue", std::string("ca\xff\n.example; accounturi=x", 26)};
  const qvacme::CaaProperty odd_tag{0, std::string("t\x1b", 2), "x"};
  EXPECT_EQ(qvacme::caa_text(odd_tag), "0 t\\027 \"x\"");
  qvacme::CaaRequest unknown;
  qvacme::CaaRequest known;
  known.identities = {"ca.example"};
  for (const auto* request : {&unknown, &known}) {
    const std::string why = qvacme::judge_caa({odd}, *request).why;
    EXPECT_EQ(why.find_first_of("\n\xff"), std::string::npos) << why;
    EXPECT_NE(why.find("ca\\255\\010.example"), std::string::npos) << why;
  }
}
