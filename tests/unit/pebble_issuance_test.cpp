// SPDX-License-Identifier: Apache-2.0
// The library against a real ACME server: Pebble and its DNS test server,
// both on 127.0.0.1, with verification on.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <string>
#include <vector>

#include "acme/client.h"
#include "base/b64url.h"
#include "http/https_client.h"
#include "quivarel-acme.h"
#include "support/json_check.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::PebbleHarness;

std::string expected_txt(const std::string &token) {
  const std::string key_authz = token + "." + g.thumbprint;
  unsigned char digest[32];
  mbedtls_sha256((const unsigned char *)key_authz.data(), key_authz.size(), digest, 0);
  char out[64];
  quivarel::b64url(digest, 32, out);
  return out;
}

// extra: further members, each with a leading comma.
std::string config_for(const PebbleHarness &p, const std::string &storage, const std::string &extra = "") {
  return "{\"directory_url\":\"" + p.directory_url() + "\",\"email\":\"ops@a.test\",\"storage_dir\":\"" +
         storage + "\",\"ca_file\":\"" + p.ca_file() + "\",\"dns_resolvers\":[\"127.0.0.1:" +
         std::to_string(p.dns_port()) + "\"]" + extra + "}";
}

class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::pebble_available()) GTEST_SKIP() << "pebble is not installed";
  }
  void start(bool reject_nonces = false) {
    qvtest::PebbleOptions o;
    o.nonce_reject_30 = reject_nonces;
    ASSERT_TRUE(pebble.start(o));
  }
  std::string run(const std::vector<std::string> &argv, int *status = nullptr) {
    std::string out;
    int rc = qvtest::run_command(argv, &out);
    if (status) *status = rc;
    return out;
  }
  PebbleHarness pebble;
  qvtest::TempDir dir;
};

const char kReuse[] = ",\"reuse_connections\":true";

TEST_F(PebbleTest, InitOrderAndReset) {
  start();
  const std::string storage = dir.file("state");
  const uint64_t verified = quivarel::verified_chains();
  ASSERT_EQ(acme_init(config_for(pebble, storage, kReuse).c_str()), 0) << acme_last_error();
  EXPECT_STREQ(g.state, "inited");
  EXPECT_EQ(qvtest::file_mode(storage + "/account.key"), 0600);
  const std::string jwk = g.jwk;
  ASSERT_EQ(acme_init(config_for(pebble, storage, kReuse).c_str()), 0) << acme_last_error();
  EXPECT_EQ(std::string(g.jwk), jwk);

  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\",\"*.a.test\",\"b.test\"]}"), 0) << acme_last_error();
  EXPECT_STREQ(g.state, "ordered");
  ASSERT_EQ(g.authz_count, 3);
  int wildcards = 0;
  for (int i = 0; i < 3; i++) {
    const auto &a = g.authz[i];
    wildcards += a.wildcard;
    EXPECT_EQ(std::string(a.txt_name), std::string("_acme-challenge.") + a.domain);
    EXPECT_EQ(std::string(a.txt_value), expected_txt(a.token));
    EXPECT_STREQ(a.status, "pending");
  }
  EXPECT_EQ(wildcards, 1);
  EXPECT_EQ(pebble.count_log("POST /sign-me-up -> calling handler()"), 1);
  // Each acme_init starts afresh and verifies Pebble's chain; every request
  // after that (nonce, newAccount, newOrder, three authorizations) goes over
  // the kept connection or resumes its session.
  EXPECT_EQ(quivarel::verified_chains() - verified, 2u);
  EXPECT_GE(pebble.count_log("-> calling handler()"), 8);

  ASSERT_EQ(acme_order("{\"domains\":[\"c.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(pebble.count_log("POST /sign-me-up -> calling handler()"), 1);  // account kept

  ASSERT_EQ(acme_reset(), 0) << acme_last_error();
  EXPECT_STREQ(g.state, "inited");
  EXPECT_STREQ(g.account_url, "");
  EXPECT_EQ(std::string(g.jwk), jwk);
  EXPECT_EQ(quivarel::verified_chains() - verified, 3u);  // reset starts afresh too
}

// The account of a stored key is found without creating one: a key made by
// this init is refused before any request, a stored key that is no account
// is told so, and the account an order created is found again.
TEST_F(PebbleTest, FindsTheAccountOfTheStoredKeyWithoutCreatingOne) {
  start();
  const std::string storage = dir.file("state");
  auto registrations = [&] { return pebble.count_log("POST /sign-me-up -> calling handler()"); };
  ASSERT_EQ(acme_init(config_for(pebble, storage).c_str()), 0) << acme_last_error();
  EXPECT_EQ(acme_find_account(), -1);
  EXPECT_STREQ(acme_last_error(), "account.key was made by this acme_init: it is no account yet");
  EXPECT_EQ(registrations(), 0);

  ASSERT_EQ(acme_init(config_for(pebble, storage).c_str()), 0) << acme_last_error();
  EXPECT_EQ(acme_find_account(), -1);
  const std::string message = acme_last_error();
  EXPECT_EQ(message.rfind("account.key is not an account at the authority: newAccount HTTP 400: ", 0), 0u) << message;
  EXPECT_EQ(qvtest::json_eval(acme_last_problem(), "d['type']"), "urn:ietf:params:acme:error:accountDoesNotExist");
  EXPECT_STREQ(acme_account_url(), "");

  ASSERT_EQ(acme_order("{\"domains\":[\"acct.test\"]}"), 0) << acme_last_error();
  const std::string created = acme_account_url();
  EXPECT_EQ(created.rfind("https://", 0), 0u) << created;
  ASSERT_EQ(acme_init(config_for(pebble, storage).c_str()), 0) << acme_last_error();
  EXPECT_STREQ(acme_account_url(), "");
  ASSERT_EQ(acme_find_account(), 0) << acme_last_error();
  EXPECT_EQ(acme_account_url(), created);
  EXPECT_STREQ(acme_last_problem(), "{}");
  // The order after it uses that account and registers nothing.
  const int before = registrations();
  ASSERT_EQ(acme_order("{\"domains\":[\"acct.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(registrations(), before);
  EXPECT_EQ(acme_account_url(), created);
}

TEST_F(PebbleTest, RejectedNoncesAreRetried) {
  start(/*reject_nonces=*/true);
  ASSERT_EQ(acme_init(config_for(pebble, dir.path()).c_str()), 0) << acme_last_error();
  // Each order sends newAccount (first time), newOrder and one authorization
  // fetch; any POST beyond those is a retry after a rejected nonce.
  // Pebble rejects 30 % of nonces at random: 8 orders (about 17 requests)
  // pass without one rejection about once in 400 runs, 40 orders almost
  // never (0.7^80).
  int sent_without_retries = 0;
  for (int round = 0; round < 40; round++) {
    const bool first = !g.account_url[0];
    const int rc = acme_order("{\"domains\":[\"r.test\"]}");
    if (rc != 0) {
      EXPECT_STREQ(acme_last_error(), "badNonce persisted after retry");
      // A failed round sent an unknown number of requests: stop counting.
      sent_without_retries = -1;
      break;
    }
    sent_without_retries += first ? 3 : 2;
    const int posts = pebble.count_log("POST /");
    if (posts > sent_without_retries) return;  // a retry happened and succeeded
  }
  if (sent_without_retries < 0) return;  // the retry happened and was rejected again
  FAIL() << "no nonce was rejected in 40 orders";
}

TEST_F(PebbleTest, IssuesACertificateEndToEnd) {
  start();
  const std::string storage = dir.file("state");
  ASSERT_EQ(acme_init(config_for(pebble, storage).c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\",\"*.a.test\",\"b.test\"]}"), 0) << acme_last_error();

  const std::string before = acme_check_dns();
  EXPECT_EQ(qvtest::json_eval(before, "[r['found'] for r in d]"), "[0, 0, 0]") << before;
  const std::string list = acme_get_dns_challenges();
  ASSERT_EQ(qvtest::json_eval(list, "len(d)"), "3") << list;
  for (int i = 0; i < g.authz_count; i++)
    ASSERT_TRUE(pebble.set_txt(std::string(g.authz[i].txt_name) + ".", g.authz[i].txt_value));
  const std::string after = acme_check_dns();
  EXPECT_EQ(qvtest::json_eval(after, "[r['found'] for r in d]"), "[1, 1, 1]") << after;
  EXPECT_EQ(qvtest::json_eval(after, "sorted(r['domain'] for r in d)"),
            "[\"*.a.test\", \"a.test\", \"b.test\"]");

  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  EXPECT_STREQ(g.state, "validated");
  ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
  EXPECT_STREQ(g.state, "issued");
  EXPECT_EQ(qvtest::json_eval(acme_status(), "d['state']"), "issued");

  const std::string chain = acme_get_certificate();
  const std::string key = acme_get_private_key();
  EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem"), chain);
  EXPECT_EQ(qvtest::read_file(storage + "/private.key"), key);
  EXPECT_EQ(qvtest::file_mode(storage), 0700);
  EXPECT_EQ(qvtest::file_mode(storage + "/private.key"), 0600);
  EXPECT_EQ(qvtest::file_mode(storage + "/account.key"), 0600);

  // The chain verifies against Pebble's root; the key belongs to it.
  qvtest::write_file(dir.file("root.pem"), pebble.root_pem());
  // The leaf is the first certificate, the rest of the chain are intermediates.
  const size_t second = chain.find("-----BEGIN CERTIFICATE-----", 1);
  ASSERT_NE(second, std::string::npos);
  qvtest::write_file(dir.file("leaf.pem"), chain.substr(0, second));
  qvtest::write_file(dir.file("chain.pem"), chain.substr(second));
  int rc = 0;
  std::string out = run({"openssl", "verify", "-CAfile", dir.file("root.pem"), "-untrusted",
                         dir.file("chain.pem"), dir.file("leaf.pem")},
                        &rc);
  EXPECT_EQ(rc, 0) << out;
  const std::string cert_pub =
      run({"openssl", "x509", "-in", dir.file("leaf.pem"), "-noout", "-pubkey"});
  const std::string key_pub = run({"openssl", "pkey", "-in", storage + "/private.key", "-pubout"});
  EXPECT_EQ(cert_pub, key_pub);
  EXPECT_NE(cert_pub.find("PUBLIC KEY"), std::string::npos);
  const std::string text =
      run({"openssl", "x509", "-in", dir.file("leaf.pem"), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(text.find("DNS:a.test, DNS:*.a.test, DNS:b.test"), std::string::npos) << text;
  // Pebble up to 2.4 copies the request's common name (the first name) into
  // the subject; from 2.5 on it issues with an empty subject.
  const std::string subject =
      run({"openssl", "x509", "-in", dir.file("leaf.pem"), "-noout", "-subject"});
  EXPECT_TRUE(subject.find("CN = a.test") != std::string::npos ||
              subject.find("CN") == std::string::npos)
      << subject;
}

// dns-persist-01: one record for a name and its wildcard, set before the
// order, and no record of the order's own; a record naming another account
// proves nothing. Pebble offers the challenge from 2.10 on.
TEST_F(PebbleTest, PersistentRecordsProveANameAndItsWildcard) {
  start();
  ASSERT_EQ(acme_init(config_for(pebble, dir.file("state")).c_str()), 0) << acme_last_error();
  const std::string names = "\"domains\":[\"p.test\",\"*.p.test\"]";
  const std::string persist_order = "{" + names + ",\"challenge\":\"dns-persist-01\"}";
  if (acme_order(persist_order.c_str()) != 0) {
    if (std::string(acme_last_error()).find("no dns-persist-01 challenge offered") != std::string::npos)
      GTEST_SKIP() << "this Pebble does not offer dns-persist-01";
    FAIL() << acme_last_error();
  }
  // The records known before ordering are those the order asks for.
  const std::string records = acme_persist_records(("{" + names + "}").c_str());
  ASSERT_EQ(qvtest::json_eval(records, "len(d)"), "1") << records << acme_last_error();
  const std::string value = std::string("pebble.letsencrypt.org; accounturi=") + g.account_url + "; policy=wildcard";
  EXPECT_EQ(qvtest::json_eval(records, "[d[0]['domain'], d[0]['wildcard'], d[0]['txt_name'], d[0]['txt_value']]"),
            "[\"p.test\", true, \"_validation-persist.p.test\", \"" + value + "\"]");
  // Both authorizations ask for the one record, which is not there yet.
  EXPECT_EQ(qvtest::json_eval(acme_check_dns(), "sorted({(r['txt_name'], r['txt_value'], r['found']) for r in d})"),
            "[[\"_validation-persist.p.test\", \"" + value + "\", 0]]");
  // Another account's record beside the good one would be ignored; alone it
  // leaves the authorization invalid.
  const std::string other = "pebble.letsencrypt.org; accounturi=https://127.0.0.1:1/my-account/999; policy=wildcard";
  ASSERT_TRUE(pebble.set_txt("_validation-persist.p.test.", other));
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_NE(std::string(acme_last_error()).find("invalid"), std::string::npos) << acme_last_error();
  const std::string problem = acme_last_problem();
  EXPECT_NE(problem.find("accounturi mismatch"), std::string::npos) << problem;

  ASSERT_TRUE(pebble.clear_txt("_validation-persist.p.test."));
  ASSERT_TRUE(pebble.set_txt("_validation-persist.p.test.", value));
  ASSERT_EQ(acme_order(persist_order.c_str()), 0) << acme_last_error();
  EXPECT_EQ(qvtest::json_eval(acme_check_dns(), "[r['found'] for r in d]"), "[1, 1]");
  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
  qvtest::write_file(dir.file("leaf.pem"), acme_get_certificate());
  const std::string san = run({"openssl", "x509", "-in", dir.file("leaf.pem"), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(san.find("DNS:p.test, DNS:*.p.test"), std::string::npos) << san;
}

}  // namespace
