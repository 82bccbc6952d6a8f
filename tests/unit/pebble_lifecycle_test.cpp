// SPDX-License-Identifier: Apache-2.0
// Revocation, account changes, key rollover, certificate key types and key
// reuse against Pebble on 127.0.0.1, checked through Pebble's management
// interface and openssl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acme/account.h"
#include "acme/client.h"
#include "quivarel-acme.h"
#include "support/json_check.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::PebbleHarness;

class PebbleLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::pebble_available()) GTEST_SKIP() << "pebble is not installed";
    ASSERT_TRUE(pebble.start());
    storage = dir.file("state");
  }
  std::string config() const {
    return "{\"directory_url\":\"" + pebble.directory_url() +
           "\",\"email\":\"ops@a.test\",\"storage_dir\":\"" + storage + "\",\"ca_file\":\"" +
           pebble.ca_file() + "\",\"dns_resolvers\":[\"127.0.0.1:" +
           std::to_string(pebble.dns_port()) + "\"]}";
  }
  // Orders with the given domains_json, publishes the records, validates
  // and finalizes; the chain.
  std::string issue(const std::string &order_json) {
    if (acme_order(order_json.c_str()) != 0) {
      ADD_FAILURE() << acme_last_error();
      return "";
    }
    for (int i = 0; i < g.authz_count; i++)
      EXPECT_TRUE(pebble.set_txt(std::string(g.authz[i].txt_name) + ".", g.authz[i].txt_value));
    if (acme_validate() != 0 || acme_finalize() != 0) {
      ADD_FAILURE() << acme_last_error();
      return "";
    }
    return acme_get_certificate();
  }
  std::string openssl(const std::vector<std::string> &args, int *status = nullptr) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = qvtest::run_command(argv, &out);
    if (status) *status = rc;
    return out;
  }
  // The leaf (first certificate) of chain, written to a file; its path.
  std::string leaf_file(const std::string &chain, const std::string &name) {
    const size_t second = chain.find("-----BEGIN CERTIFICATE-----", 1);
    qvtest::write_file(dir.file(name), chain.substr(0, second));
    return dir.file(name);
  }
  std::string serial_hex(const std::string &leaf) {
    std::string out = openssl({"x509", "-in", leaf, "-noout", "-serial"});
    std::string hex = out.substr(out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    for (char &c : hex) c = (char)std::tolower((unsigned char)c);
    while (hex.size() > 1 && hex[0] == '0') hex.erase(0, 1);
    return hex;
  }
  std::vector<std::string> storage_names() const { return qvtest::names_in(storage); }

  PebbleHarness pebble;
  qvtest::TempDir dir;
  std::string storage;
};

TEST_F(PebbleLifecycleTest, CertificateKeyTypesAreIssuedAndStored) {
  struct Case {
    const char *key_type;
    const char *openssl_type;  // as "openssl x509 -text" names the leaf's key
    const char *bits;
  };
  const Case cases[] = {{"ec256", "id-ecPublicKey", "(256 bit)"},
                        {"ec384", "id-ecPublicKey", "(384 bit)"},
                        {"rsa2048", "rsaEncryption", "(2048 bit)"}};
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key_type);
    const std::string chain =
        issue(std::string("{\"domains\":[\"k.test\"],\"key_type\":\"") + c.key_type + "\"}");
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem"), chain);
    EXPECT_EQ(qvtest::read_file(storage + "/private.key"), acme_get_private_key());
    EXPECT_EQ(qvtest::file_mode(storage + "/private.key"), 0600);
    const std::string leaf = leaf_file(chain, std::string(c.key_type) + ".pem");
    const std::string text = openssl({"x509", "-in", leaf, "-noout", "-text"});
    EXPECT_NE(text.find(c.openssl_type), std::string::npos) << text;
    EXPECT_NE(text.find(c.bits), std::string::npos) << text;
    const std::string cert_pub = openssl({"x509", "-in", leaf, "-noout", "-pubkey"});
    const std::string key_pub = openssl({"pkey", "-in", storage + "/private.key", "-pubout"});
    EXPECT_EQ(cert_pub, key_pub);
    EXPECT_NE(cert_pub.find("PUBLIC KEY"), std::string::npos);
    int rc = 0;
    std::string out = openssl({"pkey", "-in", storage + "/private.key", "-noout", "-check"}, &rc);
    EXPECT_EQ(rc, 0) << out;
  }
}

TEST_F(PebbleLifecycleTest, ReusedKeyKeepsThePublicKey) {
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  for (const char *type : {"ec256", "rsa2048"}) {
    SCOPED_TRACE(type);
    const std::string first =
        issue(std::string("{\"domains\":[\"r.test\"],\"key_type\":\"") + type + "\"}");
    ASSERT_FALSE(first.empty());
    const std::string key = acme_get_private_key();
    std::string escaped;
    for (char c : key) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    const std::string second = issue("{\"domains\":[\"r.test\"],\"private_key\":\"" + escaped + "\"}");
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    const std::string a = openssl({"x509", "-in", leaf_file(first, "a.pem"), "-noout", "-pubkey"});
    const std::string b = openssl({"x509", "-in", leaf_file(second, "b.pem"), "-noout", "-pubkey"});
    EXPECT_EQ(a, b);
    EXPECT_NE(a.find("PUBLIC KEY"), std::string::npos);
    EXPECT_EQ(openssl({"pkey", "-in", storage + "/private.key", "-pubout"}), a);
  }
}

TEST_F(PebbleLifecycleTest, RevokedCertificatesAreRevokedAtTheAuthority) {
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  // By the account, superseded.
  const std::string by_account = issue("{\"domains\":[\"v.test\"]}");
  ASSERT_FALSE(by_account.empty());
  const std::string serial1 = serial_hex(leaf_file(by_account, "v1.pem"));
  EXPECT_NE(pebble.cert_status(serial1).find("Valid"), std::string::npos)
      << pebble.cert_status(serial1);
  ASSERT_EQ(acme_revoke(by_account.c_str(), 4), 0) << acme_last_error();
  const std::string status1 = pebble.cert_status(serial1);
  EXPECT_NE(status1.find("Revoked"), std::string::npos) << status1;
  EXPECT_EQ(qvtest::json_eval(status1, "d.get('Reason')"), "4") << status1;
  // Once more: the authority's refusal comes back with its problem.
  EXPECT_EQ(acme_revoke(by_account.c_str(), 4), -1);
  EXPECT_NE(std::string(acme_last_error()).find("revocation HTTP "), std::string::npos)
      << acme_last_error();
  EXPECT_NE(std::string(acme_last_problem()).find("alreadyRevoked"), std::string::npos)
      << acme_last_problem();

  // By the certificate's key, from a client whose account key is another
  // one (the first account is lost), for keyCompromise.
  const std::string by_key = issue("{\"domains\":[\"w.test\"],\"key_type\":\"ec384\"}");
  ASSERT_FALSE(by_key.empty());
  const std::string key = acme_get_private_key();
  storage = dir.file("other");
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_revoke_with_key(by_key.c_str(), key.c_str(), 1), 0) << acme_last_error();
  const std::string status2 = pebble.cert_status(serial_hex(leaf_file(by_key, "w.pem")));
  EXPECT_NE(status2.find("Revoked"), std::string::npos) << status2;
  EXPECT_EQ(qvtest::json_eval(status2, "d.get('Reason')"), "1") << status2;

  // That key is not certified again.
  std::string escaped;
  for (char c : key) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(acme_order(("{\"domains\":[\"w.test\"],\"private_key\":\"" + escaped + "\"}").c_str()), -1);
  EXPECT_STREQ(acme_last_error(),
               "private_key was revoked for keyCompromise; the certificate needs a new key");
}

// The largest order a dns-01 record can prove, under the largest key: 16
// names of 237 characters ("_acme-challenge." makes the record's name 253,
// the most DNS carries), issued with no common name and all 16 names, then
// revoked whole by the account (about 5 KB of DER).
TEST_F(PebbleLifecycleTest, LargestProvableOrderIsIssuedAndRevoked) {
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  std::string order = "{\"domains\":[";
  for (int i = 0; i < 16; i++) {
    const std::string label(63, static_cast<char>('a' + i));
    order += (i ? ",\"" : "\"") + label + "." + label + "." + label + "." + std::string(40, 'z') + ".test\"";
  }
  order += "],\"key_type\":\"rsa4096\"}";
  const std::string chain = issue(order);
  ASSERT_FALSE(chain.empty());
  const std::string leaf = leaf_file(chain, "largest.pem");
  const std::string text = openssl({"x509", "-in", leaf, "-noout", "-text"});
  EXPECT_NE(text.find("(4096 bit)"), std::string::npos) << text;
  for (int i = 0; i < 16; i++) EXPECT_NE(text.find("DNS:" + std::string(g.domains[i])), std::string::npos) << i;
  const std::string serial = serial_hex(leaf);
  ASSERT_EQ(acme_revoke(chain.c_str(), 4), 0) << acme_last_error();
  const std::string status = pebble.cert_status(serial);
  EXPECT_NE(status.find("Revoked"), std::string::npos) << status;
}

TEST_F(PebbleLifecycleTest, AccountContactRolloverAndDeactivation) {
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  const std::string account_url = g.account_url;

  // A new client finds the account of the stored key without creating one.
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_account_fetch(), 0) << acme_last_error();
  std::string info = acme_account_info();
  EXPECT_EQ(qvtest::json_eval(info, "d['account_url']"), account_url) << info;
  EXPECT_EQ(qvtest::json_eval(info, "d['status']"), "valid") << info;
  EXPECT_EQ(qvtest::json_eval(info, "d['contact']"), "[\"mailto:ops@a.test\"]") << info;
  EXPECT_EQ(pebble.count_log("POST /sign-me-up -> calling handler()"), 2);

  ASSERT_EQ(acme_account_update("{\"contact\":[\"mailto:new@a.test\",\"mailto:two@a.test\"]}"), 0)
      << acme_last_error();
  ASSERT_EQ(acme_account_fetch(), 0) << acme_last_error();
  info = acme_account_info();
  EXPECT_EQ(qvtest::json_eval(info, "d['contact']"), "[\"mailto:new@a.test\", \"mailto:two@a.test\"]")
      << info;

  // Key rollover: the new key is stored, the old one kept aside, and the
  // next order is accepted with the new key.
  const std::string old_key = qvtest::read_file(storage + "/account.key");
  const std::string old_jwk = g.jwk;
  ASSERT_EQ(acme_account_key_rollover(), 0) << acme_last_error();
  const std::string new_key = qvtest::read_file(storage + "/account.key");
  EXPECT_NE(new_key, old_key);
  EXPECT_NE(std::string(g.jwk), old_jwk);
  EXPECT_EQ(qvtest::file_mode(storage + "/account.key"), 0600);
  std::string aside;
  for (const std::string &n : storage_names()) {
    EXPECT_EQ(n.find(".next"), std::string::npos) << n;
    if (n.rfind("account.key.replaced-", 0) == 0) aside = n;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(aside.size(), std::string("account.key.replaced-20250101T000000Z").size()) << aside;
  EXPECT_EQ(qvtest::read_file(storage + "/" + aside), old_key);
  ASSERT_EQ(acme_order("{\"domains\":[\"b.test\"]}"), 0) << acme_last_error();
  // From a fresh client, with the stored key: the same account.
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_account_fetch(), 0) << acme_last_error();
  EXPECT_EQ(qvtest::json_eval(acme_account_info(), "d['account_url']"), account_url);
  ASSERT_EQ(acme_order("{\"domains\":[\"c.test\"]}"), 0) << acme_last_error();

  ASSERT_EQ(acme_account_deactivate(), 0) << acme_last_error();
  EXPECT_EQ(qvtest::json_eval(acme_account_info(), "d['status']"), "deactivated");
  EXPECT_EQ(acme_order("{\"domains\":[\"d.test\"]}"), -1);
  EXPECT_EQ(acme_account_fetch(), -1);
}

// A rollover whose process is killed before keyChange is sent, and one
// killed once Pebble has taken the new key, before the files change: the
// next acme_init asks Pebble which key the account has, drops or completes
// the change, and reaches the same account.
quivarel::KeyChangeStep g_kill_at;
void kill_here(quivarel::KeyChangeStep step) {
  if (step == g_kill_at) raise(SIGKILL);
}

TEST_F(PebbleLifecycleTest, AKilledRolloverIsSettledByTheNextInit) {
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  const std::string account_url = g.account_url;
  using Step = quivarel::KeyChangeStep;
  for (Step step : {Step::kNextStored, Step::kAnswered}) {
    SCOPED_TRACE(static_cast<int>(step));
    const std::string before = qvtest::read_file(storage + "/account.key");
    const std::string cfg = config();
    const pid_t child = fork();
    if (child == 0) {
      g_kill_at = step;
      quivarel::g_key_change_hook = kill_here;
      _exit(acme_init(cfg.c_str()) == 0 && acme_account_key_rollover() == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const std::string pending = qvtest::read_file(storage + "/account.key.next");
    ASSERT_FALSE(pending.empty());

    ASSERT_EQ(acme_init(cfg.c_str()), 0) << acme_last_error();
    EXPECT_EQ(std::string(g.account_url), account_url);
    EXPECT_EQ(qvtest::read_file(storage + "/account.key"), step == Step::kAnswered ? pending : before);
    for (const std::string &n : storage_names()) EXPECT_EQ(n.find(".next"), std::string::npos) << n;
    ASSERT_EQ(acme_account_fetch(), 0) << acme_last_error();
    EXPECT_EQ(qvtest::json_eval(acme_account_info(), "d['account_url']"), account_url);
    ASSERT_EQ(acme_order("{\"domains\":[\"b.test\"]}"), 0) << acme_last_error();
    EXPECT_EQ(std::string(g.account_url), account_url);
  }
}

}  // namespace
