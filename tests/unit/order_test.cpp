// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acme/client.h"
#include "acme/persist_record.h"
#include "base/b64url.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/json_check.h"
#include "support/sleep_recorder.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;

std::string txt_value_for(const std::string &token) {
  std::string key_authz = token + "." + quivarel::g.thumbprint;
  unsigned char digest[32];
  mbedtls_sha256((const unsigned char *)key_authz.data(), key_authz.size(), digest, 0);
  char out[64];
  quivarel::b64url(digest, 32, out);
  return out;
}

std::string names_json(int n, const std::string &prefix = "n") {
  std::string s = "{\"domains\":[";
  for (int i = 0; i < n; i++) s += (i ? ",\"" : "\"") + prefix + std::to_string(i) + ".test\"";
  return s + "]}";
}

std::string authz_for(const std::string &identifier, const std::string &extra = "") {
  return "{\"identifier\":" + identifier + ",\"status\":\"pending\"," + extra +
         "\"challenges\":[{\"type\":\"dns-01\",\"url\":\"u\",\"token\":\"t\"}]}";
}

std::string dns_id(const std::string &value) {
  return "{\"type\":\"dns\",\"value\":\"" + value + "\"}";
}

class OrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
    fake.clear_requests();
  }
  void reply(const std::string &prefix, AcmeReply r) {
    fake.on(prefix, [r](const AcmeRequest &) { return r; });
  }
  std::string error() const { return acme_last_error(); }
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
};

TEST_F(OrderTest, ReachesOrderedWithEveryRecord) {
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\",\"*.a.test\",\"b.test\"]}"), 0) << error();
  EXPECT_STREQ(g.state, "ordered");
  EXPECT_EQ(error(), "");
  ASSERT_EQ(g.authz_count, 3);
  const char *domains[] = {"a.test", "a.test", "b.test"};
  for (int i = 0; i < 3; i++) {
    const auto &a = g.authz[i];
    EXPECT_STREQ(a.domain, domains[i]);
    EXPECT_EQ(a.wildcard, i == 1);
    EXPECT_EQ(std::string(a.txt_name), std::string("_acme-challenge.") + domains[i]);
    EXPECT_EQ(std::string(a.token), "token-" + std::to_string(i));  // the dns-01, not http-01
    EXPECT_EQ(std::string(a.txt_value), txt_value_for(a.token));
    EXPECT_EQ(std::string(a.challenge_url), fake.base_url() + "/chal/" + std::to_string(i));
    EXPECT_STREQ(a.status, "pending");
  }
  EXPECT_EQ(std::string(g.order_url), fake.base_url() + "/order/1");
  EXPECT_EQ(std::string(g.finalize_url), fake.base_url() + "/finalize/1");
  EXPECT_STREQ(g.order_status, "pending");
  EXPECT_EQ(std::string(acme_status()),
            "{\"state\":\"ordered\",\"order_status\":\"pending\",\"domains\":[\"a.test\","
            "\"*.a.test\",\"b.test\"],\"error\":\"\"}");

  // A second order keeps the account: no newAccount.
  fake.clear_requests();
  ASSERT_EQ(acme_order("{\"domains\":[\"c.test\"]}"), 0) << error();
  EXPECT_TRUE(fake.requests_to("/acct").empty());
  EXPECT_EQ(g.authz_count, 1);
}

TEST_F(OrderTest, DomainListErrors) {
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"", "domains_json parse failed"},
      {"   ", "domains_json parse failed"},
      {names_json(62), "domains_json parse failed"},
      {"{\"other\":1}", "domains array required"},
      {"{\"x\":{\"domains\":[\"a.test\"]}}", "domains array required"},
      {"{\"domains\":\"a.test\"}", "domains array required"},
      {"{\"domains\"}", "domains array required"},
      {"{\"domains\":[]}", "no domains given"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(acme_order(c.json.c_str()), -1) << c.json;
    EXPECT_EQ(error(), c.error) << c.json;
    EXPECT_STREQ(g.state, "inited");
  }
  EXPECT_EQ(acme_order(nullptr), -1);
  EXPECT_EQ(error(), "domains_json is NULL");
  EXPECT_TRUE(fake.requests().empty());
  quivarel::clear_client();
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_EQ(error(), "call acme_init first");
}

// A name is never dropped or cut: 16 names of 253 characters are ordered
// whole, one more name or one more character refuses the order before any
// request, naming what does not fit.
TEST_F(OrderTest, NamesAreNeverDroppedOrCut) {
  ASSERT_EQ(acme_order(names_json(16).c_str()), 0) << error();
  EXPECT_EQ(g.domain_count, 16);
  EXPECT_EQ(g.authz_count, 16);
  EXPECT_NE(fake.requests_to("/order").back().jws.payload.find("n15.test"), std::string::npos);

  const std::string n253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(61, 'd');
  std::string largest = "{\"domains\":[";
  for (int i = 0; i < 16; i++) largest += (i ? ",\"" : "\"") + std::string(1, 'e' + i) + n253.substr(1) + "\"";
  largest += "]}";
  ASSERT_EQ(acme_order(largest.c_str()), 0) << error();
  EXPECT_EQ(std::string(g.domains[15]), std::string(1, 'e' + 15) + n253.substr(1));
  const std::string payload = fake.requests_to("/order").back().jws.payload;
  EXPECT_NE(payload.find("\"t" + n253.substr(1) + "\""), std::string::npos);

  const struct {
    std::string json;
    std::string error;
  } refused[] = {
      {names_json(17), "domains: 17 names given, at most 16 fit one order"},
      {names_json(61), "domains: 61 names given, at most 16 fit one order"},
      {"{\"domains\":[\"a.test\",\"x" + n253 + "\"]}",
       "domains entry 2 is longer than 253 characters (254): \"x" + n253.substr(0, 63) + "...\""},
      {"{\"domains\":[\"*." + n253 + "\"]}",
       "domains entry 1 is longer than 253 characters (255): \"*." + n253.substr(0, 62) + "...\""},
  };
  for (const auto &c : refused) {
    fake.clear_requests();
    EXPECT_EQ(acme_order(c.json.c_str()), -1);
    EXPECT_EQ(error(), c.error);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(g.domain_count, 0);
    EXPECT_STREQ(g.state, "inited");
  }
}

// Names whose bytes the request must escape (each byte that is not UTF-8
// becomes six) can still outgrow the signed request: refused before sending.
TEST_F(OrderTest, OversizedOrderIsRefusedBeforeSending) {
  std::string json = "{\"domains\":[";
  for (int i = 0; i < 16; i++) json += (i ? ",\"" : "\"") + std::string(1, 'a' + i) + std::string(252, '\xff') + "\"";
  json += "]}";
  EXPECT_EQ(acme_order(json.c_str()), -1);
  EXPECT_NE(error().find("newOrder payload too long"), std::string::npos) << error();
  EXPECT_TRUE(fake.requests_to("/order").empty());
}

TEST_F(OrderTest, AccountAndOrderAnswers) {
  const std::string loc = "Location: " + fake.base_url() + "/acct/1\r\n";
  const std::string finalize = "\"finalize\":\"" + fake.base_url() + "/finalize/1\"";
  const std::string authzs = "\"authorizations\":[\"" + fake.base_url() + "/authz/0\"]";
  const struct {
    const char *route;
    AcmeReply reply;
    std::string error;  // "" for success
  } cases[] = {
      {"/acct", {200, "{}", loc}, ""},
      {"/acct", {201, "{\"status\":\"valid\"}"}, "newAccount HTTP 201: {\"status\":\"valid\"}"},
      {"/acct", {403, std::string(400, 'e'), loc}, "newAccount HTTP 403: " + std::string(300, 'e')},
      // A quoted body stays on one line: CR, LF and tab become spaces, other
      // control characters '?', and the cut stays at 300 bytes.
      {"/acct", {403, "{\r\n\t\"detail\": \"a\x1b[2K\x7f\xC2\x9B" "b\"\n}"},
       "newAccount HTTP 403: {   \"detail\": \"a?[2K??b\" }"},
      {"/order", {400, std::string(150, '\n') + std::string(250, 'e')},
       "newOrder HTTP 400: " + std::string(150, ' ') + std::string(150, 'e')},
      {"/order", {200, "{" + finalize + "," + authzs + "}"}, "newOrder HTTP 200: {" + finalize +
                                                                 "," + authzs + "}"},
      {"/order", {201, ""}, "order missing finalize/authorizations"},
      {"/order", {201, "{" + authzs + "}"}, "order missing finalize/authorizations"},
      {"/order", {201, "{" + finalize + ",\"authorizations\":[]}"},
       "order missing finalize/authorizations"},
      {"/order", {201, "{" + finalize + ",\"authorizations\":\"x\"}"},
       "order missing finalize/authorizations"},
      {"/order", {201, "{" + finalize + ",\"authorizations\"}"},
       "order missing finalize/authorizations"},
      {"/order", {201, "{\"finalize\":\"\"," + authzs + "}"}, "order missing finalize/authorizations"},
      {"/order", {201, "{\"status\":\"pending\"," + finalize + "," + authzs + "}"}, ""},  // no Location
  };
  // The overridden orders send the authorization fetch here, where no order
  // was made.
  reply("/authz/", {200, authz_for(dns_id("a.test"))});
  for (const auto &c : cases) {
    qvtest::FakeAuthority f;
    ASSERT_EQ(acme_init(f.config(dir.path()).c_str()), 0);
    AcmeReply r = c.reply;
    f.on(c.route, [r](const AcmeRequest &) { return r; });
    const int rc = acme_order("{\"domains\":[\"a.test\"]}");
    EXPECT_EQ(rc, c.error.empty() ? 0 : -1) << c.route << " " << c.reply.status << ": " << error();
    EXPECT_EQ(error(), c.error);
    EXPECT_STREQ(g.state, c.error.empty() ? "ordered" : "inited");
    if (std::string(c.route) == "/acct" && !c.error.empty()) {
      EXPECT_STREQ(g.account_url, "");
    }
  }
  EXPECT_STREQ(g.order_url, "");  // the last case: no Location, still ordered
}

TEST_F(OrderTest, AuthorizationDocuments) {
  const std::string chal = "\"url\":\"" + fake.base_url() + "/chal/0\",\"token\":\"tk\"";
  const std::string id = "\"identifier\":{\"type\":\"dns\",\"value\":\"a.test\"}";
  const struct {
    const char *what;
    AcmeReply reply;
    std::string error;
    std::string status;  // the record's status on success
  } cases[] = {
      {"404", {404, "{}"}, "authz fetch HTTP 404", ""},
      {"empty body", {200, ""}, "authz parse failed", ""},
      {"pending, no dns-01",
       {200, "{\"identifier\":{\"value\":\"d.test\"},\"status\":\"pending\",\"challenges\":[{\"type\":"
             "\"http-01\"}]}"},
       "no dns-01 challenge offered for d.test", ""},
      {"empty object", {200, "{}"}, "no dns-01 challenge offered for ", ""},
      {"valid, no challenges", {200, "{" + id + ",\"status\":\"valid\"}"}, "", "valid"},
      {"dns-01 valid in a pending authorization",
       {200, "{" + id + ",\"status\":\"pending\",\"challenges\":[{\"type\":\"dns-01\"," + chal +
                 ",\"status\":\"valid\"}]}"},
       "", "valid"},
      {"dns-01 without status keeps the authorization's",
       {200, "{" + id + ",\"status\":\"pending\",\"challenges\":[{\"type\":\"dns-01\"," + chal +
                 "}]}"},
       "", "pending"},
      {"second type member does not count",
       {200, "{\"status\":\"pending\",\"challenges\":[{\"type\":\"http-01\",\"type\":\"dns-01\"," +
                 chal + "}]}"},
       "no dns-01 challenge offered for ", ""},
  };
  for (const auto &c : cases) {
    AcmeReply r = c.reply;
    fake.on("/authz/", [r](const AcmeRequest &) { return r; });
    const int rc = acme_order("{\"domains\":[\"a.test\"]}");
    EXPECT_EQ(rc, c.error.empty() ? 0 : -1) << c.what;
    EXPECT_EQ(error(), c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_STREQ(g.authz[0].status, c.status.c_str()) << c.what;
      EXPECT_EQ(std::string(g.authz[0].txt_name).rfind("_acme-challenge.", 0), 0u);
    }
  }
}

TEST_F(OrderTest, TokenlessChallenge) {
  fake.on("/authz/0", [](const AcmeRequest &) {
    return AcmeReply{200, "{\"identifier\":{\"type\":\"dns\",\"value\":\"a.test\"},\"status\":"
                          "\"pending\",\"challenges\":[{\"type\":\"dns-01\",\"url\":\"u\"}]}"};
  });
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << error();
  EXPECT_STREQ(g.authz[0].txt_value, "");
  EXPECT_STREQ(g.authz[0].txt_name, "_acme-challenge.a.test");
}

// A failing order that has already replaced the names leaves "inited", so
// the old order can be neither validated nor finalized under the new names,
// and none of its records is listed. One that changed nothing keeps it.
TEST_F(OrderTest, FailedReorderDropsTheOldOrder) {
  const char *const three = "{\"domains\":[\"c.test\",\"d.test\",\"e.test\"]}";
  const struct {
    const char *what;
    const char *json;
    const char *route;  // nullptr: every answer as usual
    AcmeReply reply;
    std::string error;
    int domain_count, authz_count;  // afterwards; the old order had 2 and 2
  } cases[] = {
      {"empty list", "{\"domains\":[]}", nullptr, {}, "no domains given", 0, 0},
      {"newOrder 500", three, "/order", {500, "oops"}, "newOrder HTTP 500: oops", 3, 0},
      {"authorization 500 midway", three, "/authz/1", {500, "oops"}, "authz fetch HTTP 500", 3, 1},
      {"foreign authorization midway", three, "/authz/2",
       {200, "{\"identifier\":{\"type\":\"dns\",\"value\":\"x.test\"},\"status\":\"valid\"}"},
       "authorization for x.test does not match a requested name", 3, 2},
      // Nothing written yet: the old order stands.
      {"unparseable", "   ", nullptr, {}, "domains_json parse failed", 2, 2},
      {"no array", "{\"domains\":\"c.test\"}", nullptr, {}, "domains array required", 2, 2},
      {"null", nullptr, nullptr, {}, "domains_json is NULL", 2, 2},
  };
  qvtest::SleepRecorder sleeps;  // a validation that went ahead would poll
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::FakeAuthority f;
    ASSERT_EQ(acme_init(f.config(dir.path()).c_str()), 0) << error();
    ASSERT_EQ(acme_order("{\"domains\":[\"a.test\",\"*.a.test\"]}"), 0) << error();
    AcmeReply r = c.reply;
    if (c.route) f.on(c.route, [r](const AcmeRequest &) { return r; });
    EXPECT_EQ(acme_order(c.json), -1);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(g.domain_count, c.domain_count);
    EXPECT_EQ(g.authz_count, c.authz_count);
    const std::string listed = acme_get_dns_challenges();
    if (c.domain_count == 2) {  // unchanged
      EXPECT_STREQ(g.state, "ordered");
      EXPECT_STREQ(g.domains[1], "*.a.test");
      EXPECT_NE(listed.find("a.test"), std::string::npos) << listed;
      continue;
    }
    EXPECT_STREQ(g.state, "inited");
    EXPECT_EQ(listed.find("a.test"), std::string::npos) << listed;
    EXPECT_EQ(acme_validate(), -1);
    EXPECT_EQ(error(), "no active order");
    EXPECT_EQ(acme_finalize(), -1);
    EXPECT_EQ(error(), "order not validated");
    EXPECT_TRUE(f.requests_to("/chal/").empty());
    EXPECT_TRUE(f.requests_to("/finalize/").empty());
  }
  EXPECT_TRUE(sleeps.seconds().empty());
}

// Every authorization must name a requested domain, once: the authority
// never gets the host to publish a record for a name it did not ask for.
TEST_F(OrderTest, AuthorizationsOnlyForRequestedNames) {
  const std::string long_name(300, 'x');
  const struct {
    const char *what;
    std::string domains;  // the "domains" array's elements
    const char *route;
    std::string body;
    std::string error;  // "" for success
    std::string txt_name;  // of the last record, on success
  } cases[] = {
      {"foreign name", "\"example.test\"", "/authz/0", authz_for(dns_id("victim.example")),
       "authorization for victim.example does not match a requested name", ""},
      {"foreign name, already valid", "\"example.test\"", "/authz/0",
       "{\"identifier\":" + dns_id("victim.example") + ",\"status\":\"valid\"}",
       "authorization for victim.example does not match a requested name", ""},
      {"same name twice", "\"a.test\",\"b.test\"", "/authz/1", authz_for(dns_id("a.test")),
       "second authorization for a.test", ""},
      {"wildcard asked, plain given", "\"*.a.test\"", "/authz/0", authz_for(dns_id("a.test")),
       "authorization for a.test does not match a requested name", ""},
      {"plain asked, wildcard given", "\"a.test\"", "/authz/0",
       authz_for(dns_id("a.test"), "\"wildcard\":true,"),
       "authorization for *.a.test does not match a requested name", ""},
      {"starred value without the flag", "\"*.a.test\"", "/authz/0", authz_for(dns_id("*.a.test")),
       "authorization for *.a.test does not match a requested name", ""},
      {"ip identifier", "\"10.0.0.1\"", "/authz/0",
       authz_for("{\"type\":\"ip\",\"value\":\"10.0.0.1\"}"),
       "authorization for 10.0.0.1 has identifier type ip, not dns", ""},
      {"no identifier", "\"a.test\"", "/authz/0",
       "{\"status\":\"pending\",\"challenges\":[{\"type\":\"dns-01\",\"token\":\"t\"}]}",
       "authorization for  has identifier type , not dns", ""},
      // An identifier that starts with a requested name and goes on.
      {"longer than the name", "\"" + long_name.substr(0, 253) + "\"", "/authz/0", authz_for(dns_id(long_name)),
       "authorization for " + long_name + " does not match a requested name", ""},
      {"case differs", "\"Example.TEST\"", "/authz/0", authz_for(dns_id("example.test")), "",
       "_acme-challenge.example.test"},
      {"wildcard, case differs", "\"A.test\",\"*.A.test\"", "/authz/1",
       authz_for(dns_id("a.test"), "\"wildcard\":true,"), "", "_acme-challenge.a.test"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::FakeAuthority f;
    ASSERT_EQ(acme_init(f.config(dir.path()).c_str()), 0) << error();
    const std::string body = c.body;
    f.on(c.route, [body](const AcmeRequest &) { return AcmeReply{200, body}; });
    const int rc = acme_order(("{\"domains\":[" + c.domains + "]}").c_str());
    EXPECT_EQ(error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(g.state, "ordered");
      EXPECT_EQ(std::string(g.authz[g.authz_count - 1].txt_name), c.txt_name);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(g.state, "inited");
    const std::string listed = acme_get_dns_challenges();
    EXPECT_EQ(listed.find("victim"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("xxx"), std::string::npos);
    EXPECT_EQ(listed.find("10.0.0.1"), std::string::npos) << listed;
    // Only the earlier, matching records count.
    EXPECT_EQ(g.authz_count, std::string(c.route) == "/authz/1" ? 1 : 0);
  }
}

// More authorizations than names cannot all be for requested names: none
// is fetched.
TEST_F(OrderTest, MoreAuthorizationUrlsThanNamesAreRefused) {
  const struct {
    int names, urls;
  } cases[] = {{1, 2}, {1, 20}, {16, 17}, {16, 20}};
  for (const auto &c : cases) {
    std::string list;
    for (int i = 0; i < c.urls; i++)
      list += (i ? ",\"" : "\"") + fake.base_url() + "/authz/" + std::to_string(i) + "\"";
    const std::string body =
        "{\"finalize\":\"" + fake.base_url() + "/finalize/1\",\"authorizations\":[" + list + "]}";
    fake.on("/order", [&, body](const AcmeRequest &r) {
      fake.default_reply(r);  // keeps the fake's own bookkeeping of the order
      return AcmeReply{201, body, "Location: " + fake.base_url() + "/order/1\r\n"};
    });
    fake.clear_requests();
    EXPECT_EQ(acme_order(names_json(c.names).c_str()), -1);
    EXPECT_EQ(error(), "order lists " + std::to_string(c.urls) + " authorizations for " +
                           std::to_string(c.names) + " names");
    EXPECT_EQ(g.authz_count, 0);
    EXPECT_TRUE(fake.requests_to("/authz/").empty());
  }
}

// The newOrder payloads sent, in order.
std::vector<std::string> order_payloads(const qvtest::FakeAuthority &fake) {
  std::vector<std::string> out;
  for (const AcmeRequest &r : fake.requests_to("/order")) out.push_back(r.jws.payload);
  return out;
}

TEST_F(OrderTest, ReplacesIsSentWithTheIdentifiers) {
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"],\"replaces\":\"aGk.AQ\"}"), 0) << error();
  EXPECT_EQ(order_payloads(fake),
            (std::vector<std::string>{
                "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"a.test\"}],\"replaces\":\"aGk.AQ\"}"}));
  EXPECT_EQ(std::string(acme_order_info()), "{\"replaces\":\"aGk.AQ\",\"replaces_dropped\":\"\"}");

  // The next order without it sends none and says so; null and "" mean none.
  for (const char *json : {"{\"domains\":[\"a.test\"]}", "{\"domains\":[\"a.test\"],\"replaces\":null}",
                           "{\"domains\":[\"a.test\"],\"replaces\":\"\"}"}) {
    fake.clear_requests();
    ASSERT_EQ(acme_order(json), 0) << json << error();
    EXPECT_EQ(order_payloads(fake),
              (std::vector<std::string>{"{\"identifiers\":[{\"type\":\"dns\",\"value\":\"a.test\"}]}"}))
        << json;
    EXPECT_EQ(std::string(acme_order_info()), "{\"replaces\":\"\",\"replaces_dropped\":\"\"}");
  }
}

// Every call empties what acme_order_info says as it starts, so a call that
// fails before it reads "replaces" shows none, not the previous order's.
TEST_F(OrderTest, OrderInfoDescribesTheLatestCallWhenItFails) {
  const struct {
    const char *json;
    const char *error;
  } cases[] = {
      {nullptr, "domains_json is NULL"},
      {"", "domains_json parse failed"},
      {"{\"replaces\":\"aGk.AQ\"}", "domains array required"},
      {"{\"domains\":[],\"replaces\":\"aGk.AQ\"}", "no domains given"},
      {"{\"domains\":[\"a.test\"],\"profile\":\"classic\",\"replaces\":\"aGk.AQ\"}",
       "profile \"classic\" is not offered by the authority (it offers no profiles)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json ? c.json : "NULL");
    reply("/order", {409, "{\"type\":\"urn:ietf:params:acme:error:alreadyReplaced\"}"});
    ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"],\"replaces\":\"bGk.AQ\"}"), -1);
    ASSERT_EQ(std::string(acme_order_info()),
              "{\"replaces\":\"bGk.AQ\",\"replaces_dropped\":\"alreadyReplaced\"}");
    EXPECT_EQ(acme_order(c.json), -1);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(std::string(acme_order_info()), "{\"replaces\":\"\",\"replaces_dropped\":\"\"}");
  }
}

TEST_F(OrderTest, RefusedReplacementIsOrderedWithoutIt) {
  const struct {
    AcmeReply refusal;
    const char *dropped;  // nullptr: not a refusal of the replacement
  } cases[] = {
      {{409, "{\"type\":\"urn:ietf:params:acme:error:alreadyReplaced\",\"detail\":\"done\"}"},
       "alreadyReplaced"},
      {{400, "{\"type\":\"urn:ietf:params:acme:error:alreadyReplaced\"}"}, "alreadyReplaced"},
      {{409, "{\"type\":\"urn:ietf:params:acme:error:conflict\"}"}, "conflict"},
      {{409, ""}, "conflict"},
      {{400, "{\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":\"bad replaces\"}"},
       "malformed"},
      {{500,
        "{\"type\":\"urn:ietf:params:acme:error:serverInternal\",\"detail\":\"could not find an order for the "
        "given certificate\"}"},
       "serverInternal"},
      {{500, "{\"detail\":\"no type\"}"}, nullptr},
      {{400, "{\"type\":\"urn:ietf:params:acme:error:serverInternal\"}"}, nullptr},
      {{403,
        "{\"type\":\"urn:ietf:params:acme:error:unauthorized\",\"detail\":\"requester account did not request "
        "the certificate being replaced by this order\"}"},
       "unauthorized"},
      {{401, "{\"type\":\"urn:ietf:params:acme:error:unauthorized\"}"}, nullptr},
      {{403, "{\"type\":\"urn:ietf:params:acme:error:rejectedIdentifier\"}"}, nullptr},
      {{429, "{\"type\":\"urn:ietf:params:acme:error:rateLimited\"}"}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.refusal.body);
    fake.clear_requests();
    const AcmeReply refusal = c.refusal;
    fake.on("/order", [refusal](const AcmeRequest &r) -> std::optional<AcmeReply> {
      if (r.jws.payload.find("\"replaces\"") != std::string::npos) return refusal;
      return std::nullopt;
    });
    const int rc = acme_order("{\"domains\":[\"a.test\"],\"replaces\":\"aGk.AQ\"}");
    const auto payloads = order_payloads(fake);
    if (c.dropped) {
      ASSERT_EQ(rc, 0) << error();
      ASSERT_EQ(payloads.size(), 2u);
      EXPECT_NE(payloads[0].find("\"replaces\":\"aGk.AQ\""), std::string::npos);
      EXPECT_EQ(payloads[1], "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"a.test\"}]}");
      EXPECT_EQ(std::string(acme_order_info()),
                std::string("{\"replaces\":\"aGk.AQ\",\"replaces_dropped\":\"") + c.dropped + "\"}");
      EXPECT_STREQ(acme_last_problem(), "{}");
      EXPECT_STREQ(g.state, "ordered");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(payloads.size(), 1u);
      EXPECT_EQ(error(), "newOrder HTTP " + std::to_string(c.refusal.status) + ": " + c.refusal.body);
      EXPECT_EQ(std::string(acme_order_info()), "{\"replaces\":\"aGk.AQ\",\"replaces_dropped\":\"\"}");
    }
  }
}

TEST_F(OrderTest, ReplacementRetriedOnlyOnce) {
  reply("/order", {409, "{\"type\":\"urn:ietf:params:acme:error:alreadyReplaced\"}"});
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"],\"replaces\":\"aGk.AQ\"}"), -1);
  EXPECT_EQ(order_payloads(fake).size(), 2u);
  EXPECT_EQ(error(),
            "newOrder HTTP 409: {\"type\":\"urn:ietf:params:acme:error:alreadyReplaced\"}");
  EXPECT_EQ(std::string(acme_order_info()),
            "{\"replaces\":\"aGk.AQ\",\"replaces_dropped\":\"alreadyReplaced\"}");
  EXPECT_EQ(qvtest::json_eval(acme_last_problem(), "d['status']"), "409");

  // Without replaces a refusal is not retried.
  fake.clear_requests();
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_EQ(order_payloads(fake).size(), 1u);
}

TEST_F(OrderTest, ReplacesMustBeACertificateIdentifier) {
  const std::string too_long = std::string(128, 'A') + "." + std::string(127, 'B');  // 256
  for (const std::string &bad :
       {std::string("\"abc\""), std::string("\"a.b\""), std::string("\"aGk.A+Q\""),
        std::string("\"aGk.\""), std::string("\".AQ\""), std::string("\"aGk.AQ=\""),
        std::string("5"), std::string("[\"aGk.AQ\"]"), std::string("true"),
        "\"" + too_long + "\""}) {
    EXPECT_EQ(acme_order(("{\"domains\":[\"a.test\"],\"replaces\":" + bad + "}").c_str()), -1)
        << bad;
    EXPECT_EQ(error(),
              "replaces must be a certificate identifier (base64url.base64url, at most 255 "
              "characters)")
        << bad;
  }
  EXPECT_TRUE(fake.requests().empty());
}


// dns-persist-01 orders: the persistent record from the challenge's first
// issuer domain and the account URL; challenges of other types, however
// large or strange, are passed over.
const char kBadUntil[] =
    "persist_until must be a positive number of seconds since 1970 (at most 253402300799), with "
    "dns-persist-01";

TEST(PersistOrderTest, RecordsFromTheChallenge) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  ASSERT_TRUE(fake.ok());
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  std::string big = "{\"type\":\"x-future-01\",\"nested\":[";
  for (int i = 0; i < 600; i++) big += (i ? ",[" : "[") + std::to_string(i) + "]";
  big += "]}";
  const std::string persist =
      "{\"type\":\"dns-persist-01\",\"url\":\"" + fake.base_url() +
      "/chal/0\",\"status\":\"pending\",\"issuer-domain-names\":[\"ca.test\",\"other.test\"]}";
  const std::string id = "\"identifier\":{\"type\":\"dns\",\"value\":\"a.test\"},\"status\":\"pending\"";
  const struct {
    const char *what;
    std::string order;
    std::string authz;
    std::string error;
    std::string value;  // after "ca.test; accounturi=<account>"
  } cases[] = {
      {"plain", "{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\"}",
       "{" + id + ",\"challenges\":[" + big + "," + persist + "]}", "", ""},
      {"wildcard in the order", "{\"domains\":[\"a.test\",\"*.a.test\"],\"challenge\":\"dns-persist-01\"}",
       "{" + id + ",\"challenges\":[" + persist + "]}", "", "; policy=wildcard"},
      {"persist_until", "{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\",\"persist_until\":4102444800}",
       "{" + id + ",\"challenges\":[" + persist + "]}", "", "; persistUntil=4102444800"},
      {"only dns-01 offered", "{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\"}",
       "{" + id + ",\"challenges\":[{\"type\":\"dns-01\",\"url\":\"u\",\"token\":\"t\"}]}",
       "no dns-persist-01 challenge offered for a.test", ""},
      {"no issuer domain", "{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\"}",
       "{" + id + ",\"challenges\":[{\"type\":\"dns-persist-01\",\"url\":\"u\",\"issuer-domain-names\":[]}]}",
       "the dns-persist-01 challenge for a.test names no issuer domain", ""},
      {"unknown challenge", "{\"domains\":[\"a.test\"],\"challenge\":\"http-01\"}", "{}",
       "challenge must be \"dns-01\" or \"dns-persist-01\"", ""},
      {"persist_until with dns-01", "{\"domains\":[\"a.test\"],\"persist_until\":5}", "{}", kBadUntil, ""},
      {"persist_until as text", "{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\",\"persist_until\":\"5\"}",
       "{}", kBadUntil, ""},
      {"persist_until at its bound", "{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\",\"persist_until\":253402300799}",
       "{" + id + ",\"challenges\":[" + persist + "]}", "", "; persistUntil=253402300799"},
      // The large unknown challenge does not hide a dns-01 one behind it either.
      {"dns-01 after a large unknown one", "{\"domains\":[\"a.test\"]}",
       "{" + id + ",\"challenges\":[" + big + ",{\"type\":\"dns-01\",\"url\":\"u\",\"token\":\"t\"}]}", "", ""},
  };
  for (const auto &c : cases) {
    // The second authorization, when there is one, is the wildcard's.
    std::string wild = c.authz;
    if (wild.size() > 1) wild.insert(1, "\"wildcard\":true,");
    const AcmeReply r{200, c.authz}, w{200, wild};
    fake.on("/authz/", [r, w](const AcmeRequest &q) { return q.path == "/authz/1" ? w : r; });
    const int rc = acme_order(c.order.c_str());
    EXPECT_EQ(acme_last_error(), c.error) << c.what;
    EXPECT_EQ(rc, c.error.empty() ? 0 : -1) << c.what;
    if (rc != 0) continue;
    if (c.order.find("dns-persist-01") == std::string::npos) {
      EXPECT_STREQ(g.authz[0].txt_value, txt_value_for("t").c_str()) << c.what;
      continue;
    }
    EXPECT_STREQ(g.authz[0].txt_name, "_validation-persist.a.test") << c.what;
    EXPECT_EQ(g.authz[0].txt_value, "ca.test; accounturi=" + std::string(g.account_url) + c.value) << c.what;
    EXPECT_EQ(g.authz[0].challenge_url, fake.base_url() + "/chal/0") << c.what;
  }
}

// Digits that overflow any integer, or that run past the bound, are refused
// before anything is sent; the loop that reads them must not overflow (the
// sanitizer build checks that).
TEST(PersistOrderTest, PersistUntilOutOfRange) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  ASSERT_TRUE(fake.ok());
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  fake.clear_requests();
  for (const char *until : {"253402300800", "99999999999999999999999999", "18446744073709551616",
                            "9223372036854775808", "0", "-5", "1e9", "12.5", "5x"}) {
    const std::string order =
        std::string("{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\",\"persist_until\":") + until + "}";
    EXPECT_EQ(acme_order(order.c_str()), -1) << until;
    EXPECT_EQ(std::string(acme_last_error()), kBadUntil) << until;
    const std::string records = std::string("{\"domains\":[\"a.test\"],\"persist_until\":") + until + "}";
    EXPECT_STREQ(acme_persist_records(records.c_str()), "") << until;
    EXPECT_NE(std::string(acme_last_error()).find("persist_until must be"), std::string::npos) << until;
  }
  EXPECT_TRUE(fake.requests().empty());
}

// The authority's texts go into a record the host publishes: an issuer
// domain name or an account URL that could end the record's parameter and
// start another one (a second accounturi, a policy) refuses the order, and
// names that only differ in case, a trailing dot or escapes are normalised.
TEST(PersistOrderTest, HostileIssuerNamesAndAccountUrls) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  ASSERT_TRUE(fake.ok());
  const std::string n63(63, 'a'), n64(64, 'a');
  const std::string n253 = n63 + "." + n63 + "." + n63 + "." + std::string(61, 'b');
  std::string ten, eleven;
  for (int i = 0; i < 11; i++) (i < 10 ? ten : eleven) += "\"ca" + std::to_string(i) + ".test\",";
  eleven = ten + eleven;
  ten.pop_back();
  eleven.pop_back();
  const std::string entry = "the dns-persist-01 challenge for a.test: issuer-domain-names entry ";
  const struct {
    const char *what;
    std::string issuers;   // the array's contents as the authority writes them
    std::string location;  // newAccount's Location; empty for the fake's own
    std::string issuer;    // the record's issuer, or
    std::string error;     // the start of the error
  } cases[] = {
      {"upper case and a trailing dot", "\"CA.Test.\"", "", "ca.test", ""},
      {"escapes decoded", "\"c\\u0061.t\\u0045st\"", "", "ca.test", ""},
      {"253 characters", "\"" + n253 + "\"", "", n253, ""},
      {"ten names", ten, "", "ca0.test", ""},
      {"an A-label", "\"xn--bcher-kva.test\"", "", "xn--bcher-kva.test", ""},
      {"eleven names", eleven, "", "",
       "the dns-persist-01 challenge for a.test lists more than 10 issuer-domain-names"},
      {"semicolon and a second accounturi", "\"ca.test; accounturi=https://x.test/acct/9\"", "", "", entry + "1 holds a character"},
      {"injected policy after a line feed", "\"ca.test\\npolicy=wildcard\"", "", "", entry + "1 holds a character"},
      {"escaped quote", "\"ca.test\\\"\"", "", "", entry + "1 holds a character"},
      {"NUL", "\"ca\\u0000.test\"", "", "", entry + "1 holds a character"},
      {"ESC", "\"ca\\u001b.test\"", "", "", entry + "1 holds a character"},
      {"C1 escaped", "\"ca\\u0085.test\"", "", "", entry + "1 holds a character"},
      {"C1 as UTF-8", "\"ca\xc2\x9b.test\"", "", "", entry + "1 holds a character"},
      {"U-label", "\"b\xc3\xbc" "cher.test\"", "", "", entry + "1 holds a character"},
      {"254 characters", "\"" + n253 + "b\"", "", "", entry + "1 is longer than 253 characters"},
      {"64-character label", "\"" + n64 + ".test\"", "", "", entry + "1 has a label longer than 63"},
      {"empty label", "\"ca..test\"", "", "", entry + "1 has an empty label"},
      {"only a dot", "\".\"", "", "", entry + "1 is empty"},
      {"leading hyphen", "\"-ca.test\"", "", "", entry + "1 has a label that starts or ends"},
      {"lone surrogate", "\"ca\\ud800.test\"", "", "", entry + "1 holds a broken JSON escape"},
      {"a bad second entry", "\"ca.test\",\"x;y\"", "", "", entry + "2 holds a character"},
      {"a number", "\"ca.test\",7", "", "", entry + "2 is no string"},
      {"account URL with a semicolon", "\"ca.test\"", "https://ca.test/acct/1;policy=wildcard", "",
       "the account URL (the Location of newAccount) holds ';'"},
      {"account URL with a quote", "\"ca.test\"", "https://ca.test/acct/1\"x", "",
       "the account URL (the Location of newAccount) holds ';'"},
      {"account URL with ESC", "\"ca.test\"", "https://ca.test/acct/\x1b[31m", "",
       "the account URL (the Location of newAccount) holds a blank"},
      {"account URL with a C1 byte", "\"ca.test\"", "https://ca.test/acct/\xc2\x9b" "1", "",
       "the account URL (the Location of newAccount) holds a blank"},
      {"account URL over http", "\"ca.test\"", "http://ca.test/acct/1", "",
       "the account URL (the Location of newAccount) is not an https URL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
    fake.clear_requests();
    const std::string authz = "{\"identifier\":{\"type\":\"dns\",\"value\":\"a.test\"},\"status\":\"pending\","
                              "\"challenges\":[{\"type\":\"dns-persist-01\",\"url\":\"" +
                              fake.base_url() + "/chal/0\",\"issuer-domain-names\":[" + c.issuers + "]}]}";
    fake.on("/authz/", [authz](const AcmeRequest &) { return AcmeReply{200, authz}; });
    const std::string location = c.location;
    fake.on("/acct", [location](const AcmeRequest &) -> std::optional<AcmeReply> {
      if (location.empty()) return std::nullopt;
      return AcmeReply{201, "{\"status\":\"valid\"}", "Location: " + location + "\r\n"};
    });
    const int rc = acme_order("{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\"}");
    const std::string error = acme_last_error();
    if (!c.error.empty()) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
      // The message quotes the text on one line.
      EXPECT_EQ(error.find_first_of("\n\x1b"), std::string::npos) << error;
      EXPECT_STRNE(g.state, "ordered");
      // An account URL that cannot go into a record refuses the order before it is made.
      if (!c.location.empty()) {
        EXPECT_TRUE(fake.requests_to("/order").empty());
      }
      continue;
    }
    ASSERT_EQ(rc, 0) << error;
    EXPECT_EQ(std::string(g.authz[0].txt_value), c.issuer + "; accounturi=" + g.account_url);
  }
}

// Before any order the issuer domain name is the directory's first CAA
// identity: checked and normalised as the challenge's names are.
TEST(PersistOrderTest, RecordsBeforeOrderingCheckTheDirectory) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  ASSERT_TRUE(fake.ok());
  const struct {
    std::string caa;
    std::string value_start;  // or
    std::string error;
  } cases[] = {
      {"\"CA.TEST.\"", "ca.test; accounturi=https://", ""},
      {"\"ca.test\\npolicy=wildcard\"", "", "the directory's first caaIdentities entry holds a character"},
      {"\"ca.test; accounturi=https://x.test/acct/9\"", "", "the directory's first caaIdentities entry holds a character"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.caa);
    const std::string base = fake.base_url();
    const std::string dir_doc = "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base +
                                "/acct\",\"newOrder\":\"" + base + "/order\",\"meta\":{\"caaIdentities\":[" +
                                c.caa + "]}}";
    fake.on("/dir", [dir_doc](const AcmeRequest &) { return AcmeReply{200, dir_doc}; });
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
    const std::string records = acme_persist_records("{\"domains\":[\"a.test\"]}");
    const std::string error = acme_last_error();
    if (!c.error.empty()) {
      EXPECT_EQ(records, "");
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
      continue;
    }
    EXPECT_NE(records.find("\"txt_value\":\"" + c.value_start), std::string::npos) << records;
  }
}

// The hashed accounturi of the later drafts, from the inputs they name:
// one octet of the name's length, the name, the 43 characters of the key's
// thumbprint, the account URL. The first two rows are the drafts' own
// example (example.com, and "*" for the form that holds no name).
TEST(PersistHashTest, HashedAccountUriVectors) {
  const std::string thumb = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs";
  const std::string url = "https://ca.example/acct/123";
  quivarel::PersistForm hashed;
  hashed.hashed = true;
  hashed.prefix = "https://ca.example/account-hash/";
  const std::string p = hashed.prefix + "sha-256/";
  const struct {
    const char *domain;
    std::string uri;  // or "" for a refusal
  } cases[] = {
      {"example.com", p + "5SQm7n6tPh2-PlLbCKGnViTXX5z19SCN4cPGQHSk-kw"},
      {"*", p + "NpDnSwUthQK8zCgFdefYxAdAVPnygMLbs9US6oO-5ug"},
      // The name a record is looked up by: case does not change the hash.
      {"EXAMPLE.Com", p + "5SQm7n6tPh2-PlLbCKGnViTXX5z19SCN4cPGQHSk-kw"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::string out;
    const int rc = quivarel::persist_account_uri(hashed, c.domain, thumb, url, out);
    EXPECT_EQ(rc, c.uri.empty() ? -1 : 0) << c.domain;
    if (rc == 0) {
      EXPECT_EQ(out, c.uri) << c.domain;
    }
  }
  // The input is what the description says, byte for byte: computed here
  // independently for a name of 255 characters (its length still one octet).
  const std::string n255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(63, 'd');
  std::string input(1, static_cast<char>(255));
  input += n255 + thumb + url;
  unsigned char digest[32];
  ASSERT_EQ(mbedtls_sha256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest, 0), 0);
  char text[64];
  quivarel::b64url(digest, 32, text);
  std::string out;
  ASSERT_EQ(quivarel::persist_account_uri(hashed, n255, thumb, url, out), 0) << acme_last_error();
  EXPECT_EQ(out, p + text);
  EXPECT_EQ(quivarel::persist_account_uri(hashed, n255 + "e", thumb, url, out), -1);
  EXPECT_EQ(quivarel::persist_account_uri(hashed, "example.com", thumb.substr(1), url, out), -1);
  // The first draft's form is the account URL itself.
  ASSERT_EQ(quivarel::persist_account_uri(quivarel::PersistForm{}, "example.com", thumb, url, out), 0);
  EXPECT_EQ(out, url);
}

// The record an order publishes for name at a later draft's authority.
std::string hashed_record(const std::string &name, const std::string &prefix, const std::string &tail = "",
                          const std::string &thumbprint = g.thumbprint) {
  std::string input(1, static_cast<char>(name.size()));
  input += name + thumbprint + g.account_url;
  unsigned char digest[32];
  mbedtls_sha256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest, 0);
  char text[64];
  quivarel::b64url(digest, 32, text);
  return "ca.test; accounturi=" + prefix + "sha-256/" + text + tail;
}

// An authority of the later drafts (accountHashPrefix and issuerDomainNames
// in its directory, issuerDomainNames in its challenges): the records before
// any order and the order's records carry the hashed accounturi, and the
// order is issued. One of the first draft gets the plain account URL.
TEST(PersistDraftTest, HashedFormFollowsTheDirectory) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  qvtest::SleepRecorder sleeps;
  ASSERT_TRUE(fake.ok());
  const std::string prefix = "https://ca.test/account-hash/";
  const struct {
    const char *what;
    qvtest::FakeAuthority::PersistOffer offer;
    bool hashed;
  } cases[] = {
      {"later draft", {"issuerDomainNames", "\"accountHashPrefix\":\"" + prefix + "\",\"issuerDomainNames\":[\"CA.test\"]"}, true},
      {"escaped prefix", {"issuerDomainNames", "\"accountHashPrefix\":\"https:\\/\\/ca.test\\/account-hash\\/\",\"caaIdentities\":[\"ca.test\"]"}, true},
      {"first draft", {"issuer-domain-names", "\"caaIdentities\":[\"ca.test\"]"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake.offer_persist(c.offer);
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
    const std::string records = acme_persist_records("{\"domains\":[\"www.a.test\",\"*.a.test\"]}");
    ASSERT_NE(records, "") << acme_last_error();
    const std::string plain = std::string("ca.test; accounturi=") + g.account_url;
    EXPECT_NE(records.find("\"txt_value\":\"" +
                           (c.hashed ? hashed_record("www.a.test", prefix) : plain) + "\""),
              std::string::npos)
        << records;
    EXPECT_NE(records.find("\"txt_value\":\"" +
                           (c.hashed ? hashed_record("a.test", prefix, "; policy=wildcard") : plain + "; policy=wildcard") +
                           "\""),
              std::string::npos)
        << records;
    ASSERT_EQ(acme_order("{\"domains\":[\"www.a.test\"],\"challenge\":\"dns-persist-01\"}"), 0) << acme_last_error();
    EXPECT_STREQ(g.authz[0].txt_name, "_validation-persist.www.a.test");
    EXPECT_EQ(g.authz[0].txt_value, c.hashed ? hashed_record("www.a.test", prefix) : plain);
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
  }
}

// With "earlier_keys", each record also comes in the texts over the keys a
// rollover put aside beside the account key, newest first; the plain form,
// which no key changes, has none. A key put aside that cannot be read fails.
TEST(PersistDraftTest, EarlierKeysValues) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  ASSERT_TRUE(fake.ok());
  const std::string prefix = "https://ca.test/account-hash/";
  const std::string key = dir.path() + "/account.key";
  const std::string ask = "{\"domains\":[\"a.test\"],\"earlier_keys\":true}";
  fake.offer_persist({"issuerDomainNames", "\"accountHashPrefix\":\"" + prefix + "\",\"issuerDomainNames\":[\"ca.test\"]"});
  // Two keys, each in turn put aside as a rollover leaves them.
  std::vector<std::string> thumbprints;
  for (const char *stamp : {"20260101T000000Z", "20260601T000000Z"}) {
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
    thumbprints.insert(thumbprints.begin(), g.thumbprint);
    ASSERT_EQ(rename(key.c_str(), (key + ".replaced-" + stamp).c_str()), 0);
  }
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  const std::string records = acme_persist_records(ask.c_str());
  ASSERT_NE(records, "") << acme_last_error();
  EXPECT_NE(records.find("\"txt_value\":\"" + hashed_record("a.test", prefix) + "\",\"earlier_values\":[\"" +
                         hashed_record("a.test", prefix, "", thumbprints[0]) + "\",\"" +
                         hashed_record("a.test", prefix, "", thumbprints[1]) + "\"]}"),
            std::string::npos)
      << records;

  fake.offer_persist({"issuer-domain-names", "\"caaIdentities\":[\"ca.test\"]"});
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  EXPECT_NE(std::string(acme_persist_records(ask.c_str())).find("\"earlier_values\":[]"), std::string::npos);

  fake.offer_persist({"issuerDomainNames", "\"accountHashPrefix\":\"" + prefix + "\",\"issuerDomainNames\":[\"ca.test\"]"});
  qvtest::write_file(key + ".replaced-20260701T000000Z", "not a key");
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  EXPECT_STREQ(acme_persist_records(ask.c_str()), "");
  EXPECT_NE(std::string(acme_last_error()).find("account.key.replaced-20260701T000000Z"), std::string::npos)
      << acme_last_error();
}

// An accountHashPrefix that could not start a record's value, or is no URI
// prefix, makes dns-persist-01 unavailable at that authority: said so
// before anything is sent, never answered with the plain account URL.
TEST(PersistDraftTest, BadAccountHashPrefix) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  ASSERT_TRUE(fake.ok());
  const std::string unavailable = "dns-persist-01 is unavailable at this authority: its accountHashPrefix ";
  const struct {
    std::string prefix;  // the JSON value
    std::string why;
  } cases[] = {
      {"\"http://ca.test/h/\"", "is not an https URL"},
      {"\"\"", "is not an https URL"},
      {"\"https://ca.test/h;policy=wildcard/\"", "holds ';'"},
      {"\"https://ca.test/h /\"", "holds a blank"},
      {"\"https://ca.test/h\\u001b[31m/\"", "holds a blank"},
      {"\"https://ca.test/h\\\"/\"", "holds ';'"},
      {"\"https://ca.test/{h}/\"", "holds a character a URI may not hold"},
      {"\"https://ca.test/h%zz/\"", "holds a '%' that starts no escape"},
      {"\"https://ca.test/h%4\"", "holds a '%' that starts no escape"},
      {"\"https://ca.test/h\\ud800/\"", "holds a broken JSON escape"},
      {"7", "is no string"},
      {"\"https://ca.test/" + std::string(600, 'a') + "/\"", "is no string"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.prefix);
    fake.offer_persist({"issuerDomainNames", "\"accountHashPrefix\":" + c.prefix + ",\"issuerDomainNames\":[\"ca.test\"]"});
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
    fake.clear_requests();
    EXPECT_STREQ(acme_persist_records("{\"domains\":[\"a.test\"]}"), "");
    std::string error = acme_last_error();
    EXPECT_EQ(error.substr(0, unavailable.size() + c.why.size()), unavailable + c.why) << error;
    EXPECT_EQ(error.find_first_of("\n\x1b"), std::string::npos) << error;
    EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\"}"), -1);
    error = acme_last_error();
    EXPECT_EQ(error.substr(0, unavailable.size()), unavailable) << error;
    EXPECT_TRUE(fake.requests_to("/acct").empty());
    EXPECT_TRUE(fake.requests_to("/order").empty());
    // dns-01 does not depend on it.
    EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  }
}

// An expired record: persistExpired, and the unauthorized an authority may
// send for it once the persistUntil the order gave has passed, say so; an
// unauthorized with the record still in force keeps the authority's words.
TEST(PersistDraftTest, ExpiredRecord) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  qvtest::SleepRecorder sleeps;
  ASSERT_TRUE(fake.ok());
  fake.set_validation([](int) { return std::string("invalid"); });
  const std::string expired = "the dns-persist-01 record for a.test has expired (persistUntil ";
  const struct {
    const char *type;
    const char *until;
    std::string error;
  } cases[] = {
      {"persistExpired", "1000000000", expired + "2001-09-09T01:46:40Z)"},
      {"persistExpired", "null", expired + "as published)"},
      {"unauthorized", "1000000000", expired + "2001-09-09T01:46:40Z)"},
      {"unauthorized", "4102444800", "authorization invalid: no TXT record at _acme-challenge.a.test"},
      {"unauthorized", "null", "authorization invalid: no TXT record at _acme-challenge.a.test"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.until);
    fake.offer_persist({"issuerDomainNames", "", std::string("urn:ietf:params:acme:error:") + c.type});
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
    const std::string order =
        std::string("{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\",\"persist_until\":") + c.until + "}";
    ASSERT_EQ(acme_order(order.c_str()), 0) << acme_last_error();
    EXPECT_EQ(acme_validate(), -1);
    EXPECT_EQ(std::string(acme_last_error()), c.error);
  }
}

// "ancestor_domain": the names below it are proved by the ancestor's
// wildcard record and their challenge answers name the ancestor; other
// names keep their own record and the empty answer.
TEST(PersistDraftTest, AncestorDomain) {
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  qvtest::SleepRecorder sleeps;
  ASSERT_TRUE(fake.ok());
  const std::string prefix = "https://ca.test/h/";
  fake.offer_persist({"issuerDomainNames", "\"accountHashPrefix\":\"" + prefix + "\""});
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"www.a.test\",\"b.test\"],\"challenge\":\"dns-persist-01\","
                       "\"ancestor_domain\":\"A.test.\"}"),
            0)
      << acme_last_error();
  EXPECT_STREQ(g.authz[0].txt_name, "_validation-persist.a.test");
  EXPECT_EQ(g.authz[0].txt_value, hashed_record("a.test", prefix, "; policy=wildcard"));
  EXPECT_STREQ(g.authz[1].txt_name, "_validation-persist.b.test");
  EXPECT_EQ(g.authz[1].txt_value, hashed_record("b.test", prefix));
  fake.clear_requests();
  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  ASSERT_EQ(fake.requests_to("/chal/0").size(), 1u);
  EXPECT_EQ(fake.requests_to("/chal/0")[0].jws.payload, "{\"ancestorDomain\":\"a.test\"}");
  ASSERT_EQ(fake.requests_to("/chal/1").size(), 1u);
  EXPECT_EQ(fake.requests_to("/chal/1")[0].jws.payload, "{}");
  for (const char *bad : {"{\"domains\":[\"a.test\"],\"challenge\":\"dns-persist-01\",\"ancestor_domain\":\"a.test\"}",
                          "{\"domains\":[\"xa.test\"],\"challenge\":\"dns-persist-01\",\"ancestor_domain\":\"a.test\"}",
                          "{\"domains\":[\"w.a.test\"],\"ancestor_domain\":\"a.test\"}",
                          "{\"domains\":[\"w.a.test\"],\"challenge\":\"dns-persist-01\",\"ancestor_domain\":\"a;b\"}",
                          "{\"domains\":[\"w.a.test\"],\"challenge\":\"dns-persist-01\",\"ancestor_domain\":5}"}) {
    fake.clear_requests();
    EXPECT_EQ(acme_order(bad), -1) << bad;
    EXPECT_EQ(std::string(acme_last_error()).substr(0, 16), "ancestor_domain ") << acme_last_error();
    EXPECT_TRUE(fake.requests_to("/order").empty()) << bad;
  }
}

}  // namespace
