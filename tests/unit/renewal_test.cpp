// SPDX-License-Identifier: Apache-2.0
// Renewal information against the fake authority: the certificate
// identifier, the fetch and the checks on the window.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "acme/renewal.h"
#include "quivarel-acme.h"
#include "support/cert_tools.h"
#include "support/fake_authority.h"
#include "support/fixed_clock.h"
#include "support/json_check.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace {

using qvtest::AcmeReply;
using qvtest::AcmeRequest;

class RenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    const std::string base = fake.base_url();
    fake.on("/dir", [base](const AcmeRequest &) {
      return AcmeReply{200, "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base +
                                "/acct\",\"newOrder\":\"" + base +
                                "/order\",\"renewalInfo\":\"" + base + "/renewal-info\"}"};
    });
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
    cert = qvtest::openssl_self_signed(dir.path(), "0x80ab01");
    ASSERT_FALSE(cert.empty());
    qvtest::write_file(dir.file("cert.pem"), cert);
    cert_id = qvtest::openssl_cert_id(dir.file("cert.pem"));
    ASSERT_FALSE(cert_id.empty());
    fake.clear_requests();
  }
  void answer(AcmeReply r) {
    fake.on("/renewal-info/", [r](const AcmeRequest &) { return r; });
  }
  std::string error() const { return acme_last_error(); }
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  std::string cert, cert_id;
};

const char kWindow[] =
    "{\"suggestedWindow\":{\"start\":\"2030-01-01T00:00:00Z\",\"end\":\"2030-01-03T12:00:00.5Z\"},"
    "\"explanationURL\":\"https://ca.test/why\"}";

TEST_F(RenewalTest, IdentifierMatchesOpenssl) {
  // Serials with and without the top bit set (DER adds a zero byte), and
  // a chain whose first certificate counts.
  for (const char *serial : {"0x80ab01", "0x01", "0x7fffffffffffffffffffffffffffffff"}) {
    const std::string pem = qvtest::openssl_self_signed(dir.path(), serial);
    qvtest::write_file(dir.file("one.pem"), pem);
    char id[quivarel::kMaxCertIdLength + 1];
    ASSERT_EQ(quivarel::cert_identifier((pem + cert).c_str(), id), 0) << serial << error();
    EXPECT_EQ(std::string(id), qvtest::openssl_cert_id(dir.file("one.pem"))) << serial;
    EXPECT_TRUE(quivarel::is_cert_identifier(id)) << id;
  }
}

TEST_F(RenewalTest, FetchesTheWindow) {
  answer({200, kWindow, "Retry-After: 3600\r\n"});
  ASSERT_EQ(acme_renewal_info(cert.c_str()), 0) << error();
  EXPECT_EQ(std::string(acme_get_renewal_info()),
            "{\"cert_id\":\"" + cert_id +
                "\",\"suggested_window\":{\"start\":\"2030-01-01T00:00:00Z\",\"end\":"
                "\"2030-01-03T12:00:00.5Z\"},\"explanation_url\":\"https://ca.test/why\","
                "\"retry_after\":3600}");
  EXPECT_EQ(error(), "");
  // One unauthenticated GET of renewalInfo, "/" and the identifier.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/renewal-info/" + cert_id);
  EXPECT_EQ(requests[0].body, "");

  // Retry-After as an HTTP date a minute ahead; no explanation.
  char date[64];
  const qvtest::FixedClock clock(1798761600);  // 2027-01-01T00:00:00Z
  const std::time_t later = clock.now() + 60;
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
  answer({200,
          "{\"suggestedWindow\":{\"start\":\"2030-01-01T00:00:00+02:00\",\"end\":"
          "\"2030-01-01T00:00:01+02:00\"}}",
          std::string("Retry-After: ") + date + "\r\n"});
  ASSERT_EQ(acme_renewal_info(cert.c_str()), 0) << error();
  const std::string info = acme_get_renewal_info();
  EXPECT_EQ(qvtest::json_eval(info, "d['explanation_url']"), "");
  const int retry = std::stoi(qvtest::json_eval(info, "d['retry_after']"));
  EXPECT_EQ(retry, 60);
}

const std::string kLongFraction = "{\"suggestedWindow\":{\"start\":\"2030-01-01T00:00:00." +
                                  std::string(5000, '1') +
                                  "Z\",\"end\":\"2030-01-02T00:00:00." + std::string(5000, '1') +
                                  "Z\"}}";

TEST_F(RenewalTest, AnswersThatAreNoWindow) {
  const struct {
    const char *body;
    const char *message;
  } cases[] = {
      {"{}", "renewalInfo answer is not a window: no suggestedWindow object: {}"},
      {"[1]", "renewalInfo answer is not a window: no suggestedWindow object: [1]"},
      {"{\"suggestedWindow\":\"soon\"}",
       "renewalInfo answer is not a window: no suggestedWindow object: {\"suggestedWindow\":\"soon\"}"},
      {"{\"suggestedWindow\":{\"end\":\"2030-01-01T00:00:00Z\"}}",
       "renewalInfo answer is not a window: start missing or not an RFC 3339 time"},
      {"{\"suggestedWindow\":{\"start\":\"2030-01-01\",\"end\":\"2030-01-02T00:00:00Z\"}}",
       "renewalInfo answer is not a window: start missing or not an RFC 3339 time"},
      {"{\"suggestedWindow\":{\"start\":\"2030-01-01T00:00:00Z\",\"end\":20300102}}",
       "renewalInfo answer is not a window: end missing or not an RFC 3339 time"},
      {"{\"suggestedWindow\":{\"start\":\"2030-01-02T00:00:00Z\",\"end\":\"2030-01-01T00:00:00Z\"}}",
       "renewalInfo answer is not a window: end 2030-01-01T00:00:00Z is not after start "
       "2030-01-02T00:00:00Z"},
      {"{\"suggestedWindow\":{\"start\":\"2030-01-01T02:00:00+02:00\",\"end\":\"2030-01-01T00:00:00Z\"}}",
       "renewalInfo answer is not a window: end 2030-01-01T00:00:00Z is not after start "
       "2030-01-01T02:00:00+02:00"},  // the same instant
      // A time is a few dozen characters; thousands of fraction digits are
      // not kept.
      {kLongFraction.c_str(), "renewalInfo answer is not a window: start longer than 64 characters"},
      // The body is quoted on one line, so it cannot forge a line of its own.
      {"ok\r\nDIR: renewed, valid until 2099\x1b[2K\tend",
       "renewalInfo answer is not a window: no suggestedWindow object: ok  DIR: renewed, valid "
       "until 2099?[2K end"},
  };
  answer({200, kWindow});
  ASSERT_EQ(acme_renewal_info(cert.c_str()), 0) << error();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    answer({200, c.body});
    EXPECT_EQ(acme_renewal_info(cert.c_str()), -1);
    EXPECT_EQ(error(), c.message);
    EXPECT_STREQ(acme_get_renewal_info(), "");  // no stale answer
    EXPECT_STREQ(acme_last_problem(), "{}");    // a 200 is no problem of the authority
  }

  answer({404, "{\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":\"unknown\"}",
          "Retry-After: 30\r\n"});
  EXPECT_EQ(acme_renewal_info(cert.c_str()), -1);
  EXPECT_EQ(error(),
            "renewalInfo HTTP 404: {\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":"
            "\"unknown\"}");
  EXPECT_EQ(qvtest::json_eval(acme_last_problem(), "(d['status'], d['type'], d['retry_after'])"),
            "[404, \"urn:ietf:params:acme:error:malformed\", 30]");

  // Pretty-printed error bodies too, cut at 300 bytes as before.
  answer({500, "{\n  \"detail\": \"" + std::string(400, 'x') + "\"\n}"});
  EXPECT_EQ(acme_renewal_info(cert.c_str()), -1);
  EXPECT_EQ(error(), "renewalInfo HTTP 500: {   \"detail\": \"" + std::string(285, 'x'));
}

// The explanation is cut whole, and comes back valid for a strict reader.
TEST_F(RenewalTest, ExplanationComesBackWhole) {
  const struct {
    std::string url;
    const char *expr;
    std::string want;
  } cases[] = {
      {"https://ca.test/\\udc00", "d['explanation_url']", "https://ca.test/\xEF\xBF\xBD"},
      {std::string(1017, 'u') + "\\ud83d\\ude00", "d['explanation_url'] == 'u' * 1017", "true"},
      {std::string(1020, 'u') + "\\u00e9", "d['explanation_url'] == 'u' * 1020", "true"},
  };
  for (const auto &c : cases) {
    answer({200, "{\"suggestedWindow\":{\"start\":\"2030-01-01T00:00:00Z\",\"end\":"
                 "\"2030-01-02T00:00:00Z\"},\"explanationURL\":\"" + c.url + "\"}"});
    ASSERT_EQ(acme_renewal_info(cert.c_str()), 0) << error();
    EXPECT_EQ(qvtest::json_eval(acme_get_renewal_info(), c.expr), c.want) << acme_get_renewal_info();
  }
}

TEST_F(RenewalTest, CertificatesThatHaveNoIdentifier) {
  // The test PKI's certificates are made without an Authority Key Identifier.
  const std::string no_aki = qvtest::test_pki().server_cert;
  qvtest::write_file(dir.file("no-aki.pem"), no_aki);
  ASSERT_EQ(qvtest::openssl_cert_id(dir.file("no-aki.pem")), "");
  const struct {
    const char *what;
    std::string pem;
    const char *message;
  } cases[] = {
      {"no AKI", no_aki, "certificate has no Authority Key Identifier"},
      {"no AKI, leaf first", no_aki + cert, "certificate has no Authority Key Identifier"},
      {"not PEM", "junk", "cert_pem holds no PEM certificate"},
      {"no end line", cert.substr(0, cert.find("-----END")), "cert_pem holds no PEM certificate"},
      {"not DER inside",
       "-----BEGIN CERTIFICATE-----\nTUlJQmZha2U=\n-----END CERTIFICATE-----\n",
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(acme_renewal_info(c.pem.c_str()), -1);
    if (c.message) {
      EXPECT_EQ(error(), c.message);
    } else {
      EXPECT_EQ(error().rfind("certificate could not be parsed: ", 0), 0u) << error();
    }
  }
  EXPECT_EQ(acme_renewal_info(nullptr), -1);
  EXPECT_EQ(error(), "cert_pem is NULL");
  EXPECT_TRUE(fake.requests_to("/renewal-info").empty());
}

TEST_F(RenewalTest, NeedsInitAndADirectoryThatOffersIt) {
  fake.on("/dir", [this](const AcmeRequest &r) {  // the plain directory
    return std::optional<AcmeReply>(fake.default_reply(r));
  });
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << error();
  EXPECT_EQ(acme_renewal_info(cert.c_str()), -1);
  EXPECT_EQ(error(), "directory has no renewalInfo");

  EXPECT_EQ(acme_init("{}"), -1);
  EXPECT_EQ(acme_renewal_info(cert.c_str()), -1);
  EXPECT_EQ(error(), "call acme_init first");
  EXPECT_TRUE(fake.requests_to("/renewal-info").empty());
}

TEST(CertIdentifier, Shape) {
  const std::string longest = std::string(127, 'A') + "." + std::string(127, 'B');
  for (const std::string &ok : {std::string("aGk.AQ"), std::string("a-_B.09"), longest})
    EXPECT_TRUE(quivarel::is_cert_identifier(ok)) << ok;
  for (const std::string &bad :
       {std::string(""), std::string("aGk"), std::string(".AQ"), std::string("aGk."),
        std::string("aGk.A"), std::string("aGk=.AQ"), std::string("aG+k.AQ"),
        std::string("aGk.AQ.AQ"), std::string("aGk/.AQ"), std::string("aGk. AQ"), longest + "C"})
    EXPECT_FALSE(quivarel::is_cert_identifier(bad)) << bad;
}

}  // namespace
