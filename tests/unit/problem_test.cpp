// SPDX-License-Identifier: Apache-2.0
// The authority's problem behind a failed call, as acme_last_problem shows
// it to the host, against the fake authority.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/fixed_clock.h"
#include "support/json_check.h"
#include "support/sleep_recorder.h"
#include "support/temp_dir.h"

namespace {

using qvtest::AcmeReply;
using qvtest::AcmeRequest;

std::string http_date(std::time_t t) {
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  return date;
}

class ProblemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  }
  void reply(const std::string &prefix, AcmeReply r) {
    fake.on(prefix, [r](const AcmeRequest &) { return r; });
  }
  // Lets the route answer as the fake does by default.
  void plain(const std::string &prefix) {
    fake.on(prefix, [this](const AcmeRequest &r) {
      return std::optional<AcmeReply>(fake.default_reply(r));
    });
  }
  std::string problem(const std::string &expr) const {
    return qvtest::json_eval(acme_last_problem(), expr);
  }
  qvtest::SleepRecorder sleeps;
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
};

TEST_F(ProblemTest, ErrorAnswersOfNewOrder) {
  const qvtest::FixedClock clock(1798761600);  // 2027-01-01T00:00:00Z
  const std::string soon = http_date(clock.now() + 120);
  const std::string rejected =
      "{\"type\":\"urn:ietf:params:acme:error:rejectedIdentifier\",\"detail\":\"two names "
      "refused\",\"status\":400,\"subproblems\":[{\"type\":\"urn:ietf:params:acme:error:"
      "rejectedIdentifier\",\"detail\":\"\\\"a.test\\\" is forbidden\",\"identifier\":{\"type\":"
      "\"dns\",\"value\":\"a.test\"}},{\"type\":\"urn:ietf:params:acme:error:caa\",\"detail\":"
      "\"CAA forbids\\nissuance\",\"identifier\":{\"type\":\"dns\",\"value\":\"b.test\"}}]}";
  const struct {
    const char *what;
    AcmeReply answer;
    std::string expected;  // the whole document, retry_after aside
    int retry_min, retry_max;
  } cases[] = {
      {"rate limited, seconds",
       {429,
        "{\"type\":\"urn:ietf:params:acme:error:rateLimited\",\"detail\":\"too many orders\"}",
        "Retry-After: 3600\r\n"},
       "{\"status\":429,\"type\":\"urn:ietf:params:acme:error:rateLimited\",\"detail\":\"too many "
       "orders\",\"subproblems\":[]}",
       3600, 3600},
      {"rate limited, HTTP date",
       {429, "{\"type\":\"urn:ietf:params:acme:error:rateLimited\",\"detail\":\"later\"}",
        "Retry-After: " + soon + "\r\n"},
       "{\"status\":429,\"type\":\"urn:ietf:params:acme:error:rateLimited\",\"detail\":\"later\","
       "\"subproblems\":[]}",
       120, 120},
      {"a date in the past",
       {503, "", "Retry-After: Thu, 01 Jan 1970 00:00:00 GMT\r\n"},
       "{\"status\":503,\"type\":\"\",\"detail\":\"\",\"subproblems\":[]}", 0, 0},
      {"subproblems, escapes kept",
       {400, rejected},
       "{\"status\":400,\"type\":\"urn:ietf:params:acme:error:rejectedIdentifier\",\"detail\":"
       "\"two names refused\",\"subproblems\":[{\"type\":\"urn:ietf:params:acme:error:"
       "rejectedIdentifier\",\"detail\":\"\\\"a.test\\\" is forbidden\",\"identifier\":{\"type\":"
       "\"dns\",\"value\":\"a.test\"}},{\"type\":\"urn:ietf:params:acme:error:caa\",\"detail\":"
       "\"CAA forbids\\nissuance\",\"identifier\":{\"type\":\"dns\",\"value\":\"b.test\"}}]}",
       0, 0},
      {"a body that is no problem document",
       {500, "<html>oops</html>"},
       "{\"status\":500,\"type\":\"\",\"detail\":\"\",\"subproblems\":[]}", 0, 0},
      {"members of other kinds",
       {403, "{\"type\":7,\"detail\":[\"x\"],\"subproblems\":[\"x\",{\"identifier\":\"a\"}]}"},
       "{\"status\":403,\"type\":\"\",\"detail\":\"\",\"subproblems\":[{\"type\":\"\",\"detail\":"
       "\"\",\"identifier\":{\"type\":\"\",\"value\":\"\"}}]}",
       0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reply("/order", c.answer);
    EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
    const std::string doc = acme_last_problem();
    const int retry = std::stoi(qvtest::json_eval(doc, "d.pop('retry_after')"));
    EXPECT_GE(retry, c.retry_min) << doc;
    EXPECT_LE(retry, c.retry_max) << doc;
    // Compared as parsed documents, so the text must be valid JSON too.
    EXPECT_EQ(qvtest::json_eval(doc, "(d.pop('retry_after'), d)[1]"),
              qvtest::json_eval(c.expected, "d"))
        << doc;
  }
}

TEST_F(ProblemTest, BadNonceThatPersists) {
  reply("/order", {400, "{\"type\":\"urn:ietf:params:acme:error:badNonce\",\"detail\":\"stale\"}"});
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_STREQ(acme_last_error(), "badNonce persisted after retry");
  EXPECT_EQ(problem("[d['status'], d['type'], d['detail']]"),
            "[400, \"urn:ietf:params:acme:error:badNonce\", \"stale\"]");
}

TEST_F(ProblemTest, OnlyTheAnswerBehindTheFailureIsShown) {
  reply("/order", {429, "{\"type\":\"urn:ietf:params:acme:error:rateLimited\"}"});
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  ASSERT_NE(std::string(acme_last_problem()), "{}");
  // Calls that do not talk to the authority leave it.
  acme_status();
  acme_get_dns_challenges();
  EXPECT_EQ(problem("d['status']"), "429");

  // A failure before any request: nothing from the authority.
  EXPECT_EQ(acme_order("{\"domains\":[]}"), -1);
  EXPECT_STREQ(acme_last_problem(), "{}");

  // A failure on a 2xx answer the library cannot use.
  reply("/order", {429, "{\"type\":\"urn:ietf:params:acme:error:rateLimited\"}"});
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  reply("/order", {200, "{}"});
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_STREQ(acme_last_problem(), "{}");

  // An error answer followed by a request that got no answer at all.
  reply("/order", {403, "{\"type\":\"urn:ietf:params:acme:error:unauthorized\"}"});
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  plain("/order");
  fake.server().set_misbehaviour(qvtest::TlsTestServer::Misbehaviour::kCloseAfterHandshake);
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_STREQ(acme_last_problem(), "{}");
  fake.server().set_misbehaviour(qvtest::TlsTestServer::Misbehaviour::kNone);

  // Success empties it.
  reply("/order", {403, "{\"type\":\"urn:ietf:params:acme:error:unauthorized\"}"});
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  plain("/order");
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_STREQ(acme_last_problem(), "{}");
}

TEST_F(ProblemTest, DirectoryAndNonceAnswers) {
  reply("/dir", {503, "{\"type\":\"urn:ietf:params:acme:error:serverInternal\"}",
                 "Retry-After: 90\r\n"});
  EXPECT_EQ(acme_init(fake.config(dir.path()).c_str()), -1);
  EXPECT_EQ(problem("[d['status'], d['type'], d['retry_after']]"),
            "[503, \"urn:ietf:params:acme:error:serverInternal\", 90]");
  plain("/dir");
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  EXPECT_STREQ(acme_last_problem(), "{}");

  reply("/nonce", {503, "", "Retry-After: 5\r\n", false});
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_STREQ(acme_last_error(), "no Replay-Nonce from newNonce");
  EXPECT_EQ(problem("[d['status'], d['retry_after']]"), "[503, 5]");
}

TEST_F(ProblemTest, FailedChallengeOfAnInvalidAuthorization) {
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  reply("/authz/", {200,
                    "{\"status\":\"invalid\",\"challenges\":[{\"type\":\"dns-01\",\"status\":"
                    "\"invalid\",\"error\":{\"type\":\"urn:ietf:params:acme:error:unauthorized\","
                    "\"detail\":\"no TXT record\",\"status\":403}}]}"});
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(problem("[d['status'], d['type'], d['detail'], d['retry_after']]"),
            "[403, \"urn:ietf:params:acme:error:unauthorized\", \"no TXT record\", 0]");
}

TEST_F(ProblemTest, SizesAreBounded) {
  std::string subs;
  for (int i = 0; i < 20; i++)
    subs += std::string(i ? "," : "") + "{\"type\":\"t" + std::to_string(i) + "\",\"detail\":\"" +
            std::string(2000, 'd') + "\",\"identifier\":{\"type\":\"dns\",\"value\":\"" +
            std::string(400, 'v') + "\"}}";
  reply("/order", {400, "{\"type\":\"" + std::string(300, 't') + "\",\"detail\":\"" +
                            std::string(5000, 'x') + "\",\"subproblems\":[" + subs + "]}"});
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_EQ(problem("[len(d['type']), len(d['detail']), len(d['subproblems'])]"),
            "[127, 1023, 8]");
  EXPECT_EQ(problem("[len(d['subproblems'][7]['detail']), "
                    "len(d['subproblems'][7]['identifier']['value'])]"),
            "[511, 255]");
}

// The texts of a problem come back whole and valid for a strict reader:
// no lone surrogate, no escape split by a field's width, and type and
// detail kept however many subproblems follow.
TEST_F(ProblemTest, TextsComeBackWholeAndValid) {
  std::string subs;
  for (int i = 0; i < 130; i++)
    subs += std::string(i ? "," : "") + "{\"type\":\"t" + std::to_string(i) +
            "\",\"detail\":\"d\",\"identifier\":{\"type\":\"dns\",\"value\":\"v.test\"}}";
  const std::string pad1017(1017, 'x'), pad1020(1020, 'x');
  const struct {
    const char *what;
    std::string body;
    const char *expr;
    std::string want;
  } cases[] = {
      {"lone high surrogate in the detail", "{\"detail\":\"a\\ud800b\"}", "d['detail']",
       "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate in a subproblem",
       "{\"subproblems\":[{\"detail\":\"\\udc00\",\"identifier\":{\"value\":\"a\\ud83d\"}}]}",
       "[d['subproblems'][0]['detail'], d['subproblems'][0]['identifier']['value']]",
       "[\"\\ufffd\", \"a\\ufffd\"]"},
      {"a pair is kept", "{\"detail\":\"\\ud83d\\ude00\"}", "d['detail']", "\xF0\x9F\x98\x80"},
      {"a pair across the width", "{\"detail\":\"" + pad1017 + "\\ud83d\\ude00\"}",
       "d['detail'] == 'x' * 1017", "true"},
      {"an escape across the width", "{\"detail\":\"" + pad1020 + "\\u00e9\"}",
       "d['detail'] == 'x' * 1020", "true"},
      {"130 subproblems, then type and detail",
       "{\"subproblems\":[" + subs + "],\"type\":\"urn:ietf:params:acme:error:rejectedIdentifier\","
       "\"detail\":\"many\"}",
       "[d['type'], d['detail'], len(d['subproblems']), d['subproblems'][7]['type']]",
       "[\"urn:ietf:params:acme:error:rejectedIdentifier\", \"many\", 8, \"t7\"]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reply("/order", {400, c.body});
    EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
    EXPECT_EQ(problem(c.expr), c.want) << acme_last_problem();
  }
}

}  // namespace
