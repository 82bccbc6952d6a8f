// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <set>
#include <cstring>
#include <string>

#include "acme/client.h"
#include "acme/jws.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;
using qvtest::json_member;

class JwsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    ASSERT_EQ(acme_init(fake.config(dir.path(), extra).c_str()), 0) << acme_last_error();
    fake.clear_requests();
  }
  std::string extra;
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
};

std::vector<std::string> methods_and_paths(const std::vector<AcmeRequest> &rs) {
  std::vector<std::string> out;
  for (const AcmeRequest &r : rs) out.push_back(r.method + " " + r.path);
  return out;
}

TEST_F(JwsTest, OneHeadThenNoncesChainFromAnswers) {
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  const auto rs = fake.requests();
  ASSERT_GE(rs.size(), 4u);
  EXPECT_EQ(methods_and_paths(rs),
            (std::vector<std::string>{"HEAD /nonce", "POST /acct", "POST /order", "POST /authz/0"}));
  // The fake numbers its nonces: each request uses the previous answer's.
  const std::string first = json_member(rs[1].jws.header, "nonce");
  const int n = std::atoi(first.c_str() + 6);
  std::set<std::string> nonces;
  for (size_t i = 1; i < rs.size(); i++) {
    const std::string nonce = json_member(rs[i].jws.header, "nonce");
    EXPECT_TRUE(nonces.insert(nonce).second) << "nonce used twice: " << nonce;
    EXPECT_EQ(nonce, "nonce-" + std::to_string(n + (int)i - 1)) << i;
  }
}

TEST_F(JwsTest, HeadersPayloadsAndSignaturesAreExact) {
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\",\"*.a.test\"]}"), 0) << acme_last_error();
  const auto acct = fake.requests_to("/acct");
  ASSERT_EQ(acct.size(), 1u);
  const std::string base = fake.base_url();
  EXPECT_EQ(acct[0].jws.header, "{\"alg\":\"ES256\",\"jwk\":" + std::string(g.jwk) +
                                    ",\"nonce\":\"" + json_member(acct[0].jws.header, "nonce") +
                                    "\",\"url\":\"" + base + "/acct\"}");
  EXPECT_EQ(acct[0].jws.payload, "{\"termsOfServiceAgreed\":true}");
  EXPECT_NE(acct[0].raw.find("Content-Type: application/jose+json\r\n"), std::string::npos);

  const auto order = fake.requests_to("/order");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].jws.header, "{\"alg\":\"ES256\",\"kid\":\"" + base +
                                     "/acct/1\",\"nonce\":\"" +
                                     json_member(order[0].jws.header, "nonce") + "\",\"url\":\"" +
                                     base + "/order\"}");
  EXPECT_EQ(order[0].jws.payload,
            "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"a.test\"},"
            "{\"type\":\"dns\",\"value\":\"*.a.test\"}]}");

  const auto authz = fake.requests_to("/authz/");
  ASSERT_EQ(authz.size(), 2u);
  EXPECT_EQ(authz[0].jws.payload_b64, "");  // POST-as-GET
  for (const AcmeRequest &r : fake.requests()) {
    if (r.method != "POST") continue;
    ASSERT_TRUE(r.jws.parsed) << r.body;
    EXPECT_EQ(r.jws.signature_b64.size(), 86u);
    EXPECT_TRUE(qvtest::verify_es256(r.jws, g.jwk)) << r.path;
  }
}

TEST_F(JwsTest, ContactCarriesTheEmail) {
  ASSERT_EQ(acme_init(fake.config(dir.path(), ",\"email\":\"ops@a.test\"").c_str()), 0);
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(fake.requests_to("/acct").at(0).jws.payload,
            "{\"termsOfServiceAgreed\":true,\"contact\":[\"mailto:ops@a.test\"]}");
}

TEST_F(JwsTest, MissingReplayNonceMeansTheNextRequestFetchesOne) {
  fake.on("/acct", [&](const AcmeRequest &r) {
    AcmeReply reply = fake.default_reply(r);
    reply.with_nonce = false;
    return reply;
  });
  // Nonce answers of any status count as long as they carry the header.
  fake.on("/nonce", [](const AcmeRequest &) { return AcmeReply{405, ""}; });
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(methods_and_paths(fake.requests()),
            (std::vector<std::string>{"HEAD /nonce", "POST /acct", "HEAD /nonce", "POST /order",
                                      "POST /authz/0"}));
}

TEST_F(JwsTest, NonceFetchWithoutReplayNonceFails) {
  fake.on("/nonce", [](const AcmeRequest &) { return AcmeReply{200, "", "", false}; });
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_STREQ(acme_last_error(), "no Replay-Nonce from newNonce");
}

TEST_F(JwsTest, BadNonceIsRetriedOnceWithTheAnswersNonce) {
  const std::string bad = "{\"type\":\"urn:ietf:params:acme:error:badNonce\",\"detail\":\"x\"}";
  int rejections = 1;
  fake.on("/acct", [&](const AcmeRequest &) -> std::optional<AcmeReply> {
    if (rejections-- > 0) return AcmeReply{400, bad};
    return std::nullopt;
  });
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(methods_and_paths(fake.requests()),
            (std::vector<std::string>{"HEAD /nonce", "POST /acct", "POST /acct", "POST /order",
                                      "POST /authz/0"}));

  fake.clear_requests();
  fake.on("/order", [&](const AcmeRequest &) { return AcmeReply{400, bad}; });
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_STREQ(acme_last_error(), "badNonce persisted after retry");
  EXPECT_EQ(fake.requests_to("/order").size(), 2u);
}

TEST_F(JwsTest, OtherErrorsAreReturnedNotRetried) {
  fake.on("/acct", [](const AcmeRequest &) {
    return AcmeReply{400, "{\"type\":\"urn:ietf:params:acme:error:malformed\"}"};
  });
  fake.on("/order", [](const AcmeRequest &) { return AcmeReply{500, "badNonce mentioned"}; });
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_STREQ(acme_last_error(),
               "newAccount HTTP 400: {\"type\":\"urn:ietf:params:acme:error:malformed\"}");
  EXPECT_EQ(fake.requests_to("/acct").size(), 1u);
}

TEST_F(JwsTest, PayloadLimit) {
  std::strcpy(g.account_url, (fake.base_url() + "/acct/1").c_str());
  acme_http_response resp;
  const std::string largest(quivarel::kMaxJwsPayload, 'p');
  ASSERT_EQ(quivarel::jws_post((fake.base_url() + "/echo").c_str(), largest.c_str(), 0, &resp), 0);
  std::free(resp.body);
  EXPECT_EQ(fake.requests().back().jws.payload_b64.size(), (quivarel::kMaxJwsPayload * 4 + 2) / 3);
  fake.clear_requests();
  const std::string too_long(quivarel::kMaxJwsPayload + 1, 'p');
  EXPECT_EQ(quivarel::jws_post((fake.base_url() + "/echo").c_str(), too_long.c_str(), 0, &resp), -1);
  EXPECT_NE(std::string(acme_last_error()).find("too large"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
