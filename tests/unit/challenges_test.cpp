// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acme/client.h"
#include "base/text.h"
#include "dns/txt_query.h"
#include "quivarel-acme.h"
#include "support/dns_test_server.h"
#include "support/json_check.h"

namespace {

using quivarel::g;

void add_record(const char *domain, int wildcard, const char *value, const char *status = "pending") {
  quivarel::acme_authz &a = g.authz[g.authz_count++];
  std::memset(&a, 0, sizeof a);
  std::strcpy(a.domain, domain);
  a.wildcard = wildcard;
  std::snprintf(a.txt_name, sizeof a.txt_name, "_acme-challenge.%s", domain);
  std::strcpy(a.txt_value, value);
  std::strcpy(a.status, status);
}

class ChallengesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns.start());
    ASSERT_EQ(quivarel::set_resolvers({dns.address()}), 0);
    quivarel::set_dns_timeout_ms(200);
    quivarel::clear_client();
  }
  void TearDown() override { quivarel::set_dns_timeout_ms(quivarel::kDefaultDnsTimeoutMs); }
  qvtest::DnsTestServer dns;
};

TEST_F(ChallengesTest, ListsEveryRecordInOrder) {
  EXPECT_STREQ(acme_get_dns_challenges(), "[]");
  EXPECT_STREQ(acme_check_dns(), "[]");
  add_record("a.test", 0, "VALUE-A");
  add_record("a.test", 1, "VALUE-W", "valid");
  EXPECT_STREQ(acme_get_dns_challenges(),
               "[{\"domain\":\"a.test\",\"txt_name\":\"_acme-challenge.a.test\",\"txt_value\":"
               "\"VALUE-A\",\"status\":\"pending\"},{\"domain\":\"*.a.test\",\"txt_name\":"
               "\"_acme-challenge.a.test\",\"txt_value\":\"VALUE-W\",\"status\":\"valid\"}]");
  // The same buffer serves the status document.
  const char *list = acme_get_dns_challenges();
  acme_status();
  EXPECT_EQ(std::string(list).rfind("{\"state\"", 0), 0u);
}

TEST_F(ChallengesTest, FoundOnlyForAnExactText) {
  // A name and its wildcard share one TXT name holding both texts.
  dns.serve_txt({{"_acme-challenge.a.test", {"old", "VALUE-W", "VALUE-A"}},
                 {"_acme-challenge.b.test", {"value-b"}}});
  add_record("a.test", 0, "VALUE-A");
  add_record("a.test", 1, "VALUE-W");
  add_record("b.test", 0, "VALUE-B");  // only another letter case is published
  add_record("c.test", 0, "");         // nothing to look for
  const std::string doc = acme_check_dns();
  EXPECT_EQ(qvtest::json_eval(doc, "[r['found'] for r in d]"), "[1, 1, 0, 0]") << doc;
  EXPECT_STREQ(acme_last_error(), "");
  for (const auto &q : dns.settled_queries())
    EXPECT_NE(qvtest::query_name(q), "_acme-challenge.c.test");
}

TEST_F(ChallengesTest, FoundBehindManyStaleTexts) {
  // Stale values of earlier runs come first; the wanted one is the twelfth.
  std::vector<std::string> texts;
  for (int k = 0; k < 11; ++k) texts.push_back("stale-" + std::to_string(k));
  texts.push_back("VALUE-A");
  dns.serve_txt({{"_acme-challenge.a.test", texts}});
  add_record("a.test", 0, "VALUE-A");
  add_record("a.test", 1, "stale-10");
  add_record("a.test", 1, "VALUE-B");
  const std::string doc = acme_check_dns();
  EXPECT_EQ(qvtest::json_eval(doc, "[r['found'] for r in d]"), "[1, 1, 0]") << doc;
}

TEST_F(ChallengesTest, SilentResolverShowsNotFoundWithoutError) {
  dns.set_handler([](const qvtest::Bytes &) { return std::nullopt; });
  add_record("a.test", 0, "VALUE-A");
  acme_set_error("earlier failure");
  EXPECT_EQ(qvtest::json_eval(acme_check_dns(), "d[0]['found']"), "0");
  EXPECT_STREQ(acme_last_error(), "");
}

TEST_F(ChallengesTest, ListStaysValidJsonWhateverWasStored) {
  add_record("we\"ird\\", 0, "v");
  std::strcpy(g.authz[0].status, "bad\x01");
  // A raw byte that is not UTF-8, and a status cut by its field's width in
  // the middle of its sixteenth two-byte character.
  add_record("a\xFF" "b.test", 0, "v");
  std::string e_acute;
  for (int k = 0; k < 20; ++k) e_acute += "\xC3\xA9";
  quivarel::copy_text(g.authz[1].status, e_acute);
  const std::string doc = acme_get_dns_challenges();
  EXPECT_EQ(qvtest::json_eval(doc, "d[0]['domain']"), "we\"ird\\") << doc;
  EXPECT_EQ(qvtest::json_eval(doc, "d[0]['status']"), "bad\x01") << doc;
  EXPECT_EQ(qvtest::json_eval(doc, "d[1]['domain']"), "a\xEF\xBF\xBD" "b.test") << doc;
  EXPECT_EQ(qvtest::json_eval(doc, "d[1]['txt_name']"), "_acme-challenge.a\xEF\xBF\xBD" "b.test");
  EXPECT_EQ(qvtest::json_eval(doc, "d[1]['status']"), e_acute.substr(0, 30)) << doc;
  EXPECT_EQ(qvtest::json_eval(doc, "[list(r) for r in d]"),
            "[[\"domain\", \"txt_name\", \"txt_value\", \"status\"], "
            "[\"domain\", \"txt_name\", \"txt_value\", \"status\"]]");
}

}  // namespace
