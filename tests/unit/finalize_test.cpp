#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acme/client.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/sleep_recorder.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;

class FinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    storage = dir.file("state");
    ASSERT_EQ(acme_init(fake.config(storage).c_str()), 0) << acme_last_error();
    acme_reset();  // empties the PEM buffers of earlier tests
  }
  void order(const std::string &json = "{\"domains\":[\"*.a.test\",\"a.test\",\"b.test\"]}") {
    ASSERT_EQ(acme_order(json.c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    fake.clear_requests();
    sleeps.clear();
  }
  void order_polls(std::function<std::string(int)> body) {
    auto polls = std::make_shared<int>(0);
    fake.on("/order/1", [polls, body](const AcmeRequest &) {
      return AcmeReply{200, body(++*polls)};
    });
  }
  std::string error() const { return acme_last_error(); }
  qvtest::SleepRecorder sleeps;
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  std::string storage;
};

TEST_F(FinalizeTest, SubmitsTheNamesInOrderAndStoresChainAndKey) {
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  EXPECT_STREQ(g.state, "issued");
  EXPECT_EQ(sleeps.seconds(), std::vector<unsigned>{2});
  EXPECT_EQ(std::string(acme_get_certificate()), qvtest::fake_certificate_pem());
  const std::string key = acme_get_private_key();
  EXPECT_NE(key.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem"), qvtest::fake_certificate_pem());
  EXPECT_EQ(qvtest::read_file(storage + "/private.key"), key);
  EXPECT_EQ(qvtest::file_mode(storage + "/private.key"), 0600);

  // The signing request: CN is the first name, SANs every name in order,
  // signed by the key handed back.
  const auto fin = fake.requests_to("/finalize/1");
  ASSERT_EQ(fin.size(), 1u);
  const std::string der = qvtest::b64url_decode(qvtest::json_member(fin[0].jws.payload, "csr"));
  qvtest::write_file(dir.file("csr.der"), der);
  qvtest::write_file(dir.file("key.pem"), key);
  std::string text, csr_pub, key_pub;
  ASSERT_EQ(qvtest::run_command({"openssl", "req", "-inform", "DER", "-in", dir.file("csr.der"),
                                 "-noout", "-text", "-verify"},
                                &text),
            0)
      << text;
  EXPECT_NE(text.find("CN = *.a.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:*.a.test, DNS:a.test, DNS:b.test"), std::string::npos) << text;
  qvtest::run_command({"openssl", "req", "-inform", "DER", "-in", dir.file("csr.der"), "-noout",
                       "-pubkey"},
                      &csr_pub);
  qvtest::run_command({"openssl", "pkey", "-in", dir.file("key.pem"), "-pubout"}, &key_pub);
  EXPECT_EQ(csr_pub, key_pub);

  EXPECT_EQ(acme_finalize(), -1);
  EXPECT_EQ(error(), "order not validated");
}

TEST_F(FinalizeTest, RefusedOutsideOrderedAndValidated) {
  EXPECT_EQ(acme_finalize(), -1);  // "inited"
  EXPECT_EQ(error(), "order not validated");
  EXPECT_STREQ(acme_get_private_key(), "");
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0);  // "ordered" is enough
  EXPECT_EQ(acme_finalize(), 0) << error();
}

TEST_F(FinalizeTest, OrderPollOutcomes) {
  const std::string cert = "\"certificate\":\"" + fake.base_url() + "/cert/1\"";
  const struct {
    const char *what;
    std::function<std::string(int)> body;
    std::string error;
    size_t polls;
  } cases[] = {
      {"invalid", [](int) { return std::string("{\"status\":\"invalid\"}"); },
       "order became invalid during finalize", 1},
      {"valid without certificate", [](int) { return std::string("{\"status\":\"valid\"}"); },
       "order never reached valid (status=valid)", 30},
      {"certificate seen but never valid",
       [cert](int n) { return n == 5 ? "{\"status\":\"processing\"," + cert + "}" : "{}"; }, "", 30},
      {"valid at the third poll",
       [cert](int n) { return std::string("{\"status\":\"") + (n < 3 ? "processing" : "valid") +
                              "\"," + cert + "}"; },
       "", 3},
  };
  for (const auto &c : cases) {
    order();
    order_polls(c.body);
    EXPECT_EQ(acme_finalize(), c.error.empty() ? 0 : -1) << c.what;
    EXPECT_EQ(error(), c.error) << c.what;
    EXPECT_EQ(sleeps.seconds().size(), c.polls) << c.what;
  }
}

TEST_F(FinalizeTest, CancelEndsTheOrderWait) {
  order();
  order_polls([](int) { return std::string("{\"status\":\"processing\"}"); });
  sleeps.cancel_during(3);
  EXPECT_EQ(acme_finalize(), -1);
  EXPECT_EQ(error(), "cancelled while waiting for the certificate");
  EXPECT_EQ(fake.requests_to("/order/1").size(), 2u);
  EXPECT_TRUE(fake.requests_to("/cert/").empty());
  EXPECT_STREQ(g.state, "validated");
  EXPECT_EQ(qvtest::file_mode(storage + "/certificate.pem"), -1);
}

TEST_F(FinalizeTest, AnswerErrors) {
  const struct {
    const char *route;
    AcmeReply reply;
    std::string error;
  } cases[] = {
      {"/finalize/1", {403, std::string(350, 'f')}, "finalize HTTP 403: " + std::string(300, 'f')},
      {"/order/1", {404, "{}"}, "order poll HTTP 404"},
      {"/cert/1", {200, "not a certificate"}, "cert download HTTP 200"},
      {"/cert/1", {500, "-----BEGIN CERTIFICATE-----"}, "cert download HTTP 500"},
      {"/cert/1", {200, qvtest::fake_certificate_pem() + "-----BEGIN CERTIFICATE-----\nMIIB"},
       "cert download incomplete: the chain ends inside a certificate"},
      {"/cert/1", {200, "BEGIN CERTIFICATE without its dashes"},
       "cert download incomplete: the chain ends inside a certificate"},
  };
  for (const auto &c : cases) {
    qvtest::FakeAuthority f;
    ASSERT_EQ(acme_init(f.config(storage).c_str()), 0);
    ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0);
    AcmeReply r = c.reply;
    f.on(c.route, [r](const AcmeRequest &) { return r; });
    EXPECT_EQ(acme_finalize(), -1) << c.route;
    EXPECT_EQ(error(), c.error);
    EXPECT_STREQ(g.state, "ordered");
  }
}

TEST_F(FinalizeTest, FailedDownloadLeavesTheEarlierPairOnDisk) {
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  const std::string cert = qvtest::read_file(storage + "/certificate.pem");
  const std::string key = qvtest::read_file(storage + "/private.key");
  order();
  auto down = std::make_shared<bool>(true);
  fake.on("/cert/1", [down](const AcmeRequest &) -> std::optional<AcmeReply> {
    if (*down) return AcmeReply{500, "down"};
    return std::nullopt;
  });
  EXPECT_EQ(acme_finalize(), -1);
  EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem"), cert);
  EXPECT_EQ(qvtest::read_file(storage + "/private.key"), key);
  // The getters: the earlier chain, but the new (unused) key.
  EXPECT_EQ(std::string(acme_get_certificate()), cert);
  EXPECT_NE(std::string(acme_get_private_key()), key);
  // A good call after the failure: the files hold the new pair.
  *down = false;
  ASSERT_EQ(acme_finalize(), 0) << error();
  EXPECT_EQ(qvtest::read_file(storage + "/private.key"), std::string(acme_get_private_key()));
}

TEST_F(FinalizeTest, LongChainIsCutAndUnwritableStorageStillIssues) {
  const std::string chain = qvtest::fake_certificate_pem() + std::string(70000, 'c');
  fake.on("/cert/1", [chain](const AcmeRequest &) { return AcmeReply{200, chain}; });
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  EXPECT_EQ(std::string(acme_get_certificate()), chain.substr(0, 65535));
  EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem").size(), 65535u);

  ASSERT_EQ(acme_init(fake.config(dir.file("no/such/dir")).c_str()), 0);
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  EXPECT_STREQ(g.state, "issued");
  EXPECT_NE(std::string(acme_get_private_key()), "");
  EXPECT_EQ(qvtest::file_mode(dir.file("no/such/dir/private.key")), -1);
}

TEST_F(FinalizeTest, SigningRequestsTooLargeAreRefusedBeforeSending) {
  // Long names: the DER no longer fits a signed request, then not even 4096 bytes.
  for (size_t len : {150u, 255u}) {
    order("{\"domains\":[\"a.test\"]}");
    g.domain_count = 16;
    for (int i = 0; i < 16; i++) {
      std::memset(g.domains[i], 'a' + i, len);
      g.domains[i][len] = '\0';
    }
    EXPECT_EQ(acme_finalize(), -1);
    if (len == 150) {
      EXPECT_NE(error().find("signing request too large"), std::string::npos) << error();
    } else {
      EXPECT_EQ(error().rfind("CSR DER write failed (-0x", 0), 0u) << error();
    }
    EXPECT_TRUE(fake.requests_to("/finalize").empty());
  }
}

}  // namespace
