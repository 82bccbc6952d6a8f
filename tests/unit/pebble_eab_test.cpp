// SPDX-License-Identifier: Apache-2.0
// External account binding against Pebble started with binding required.
#include <gtest/gtest.h>

#include <string>

#include "acme/client.h"
#include "quivarel-acme.h"
#include "support/json_check.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::PebbleHarness;

const char kKid[] = "kid-1";
const char kKey[] = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
const char kOtherKey[] = "b10lLJs8l1GPIzsLP0s6pMt8O0XVGnfTaCeROxQM0BIt2XrJMDHJZBM5NuQmQJQH";

class PebbleEabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::pebble_available()) GTEST_SKIP() << "pebble is not installed";
    qvtest::PebbleOptions o;
    o.eab_keys = {{kKid, kKey}, {"kid-2", kOtherKey}};
    ASSERT_TRUE(pebble.start(o));
  }
  std::string config(const std::string &extra) const {
    return "{\"directory_url\":\"" + pebble.directory_url() + "\",\"storage_dir\":\"" + dir.path() +
           "\",\"ca_file\":\"" + pebble.ca_file() + "\",\"dns_resolvers\":[\"127.0.0.1:" +
           std::to_string(pebble.dns_port()) + "\"]" + extra + "}";
  }
  static std::string eab(const std::string &kid, const std::string &key) {
    return ",\"eab_kid\":\"" + kid + "\",\"eab_hmac_key\":\"" + key + "\"";
  }
  int registrations() const { return pebble.count_log("POST /sign-me-up -> calling handler()"); }
  PebbleHarness pebble;
  qvtest::TempDir dir;
};

TEST_F(PebbleEabTest, BoundAccountIsIssuedACertificate) {
  ASSERT_EQ(acme_init(config(eab(kKid, kKey)).c_str()), 0) << acme_last_error();
  EXPECT_EQ(qvtest::json_eval(acme_directory_info(), "d['external_account_required']"), "true");
  ASSERT_EQ(acme_order("{\"domains\":[\"eab.test\",\"*.eab.test\"]}"), 0) << acme_last_error();
  for (int i = 0; i < g.authz_count; i++)
    ASSERT_TRUE(pebble.set_txt(std::string(g.authz[i].txt_name) + ".", g.authz[i].txt_value));
  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
  EXPECT_STREQ(g.state, "issued");
  EXPECT_NE(std::string(acme_get_certificate()).find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(registrations(), 1);
}

TEST_F(PebbleEabTest, RefusedBindingsCarryPebblesDetail) {
  const struct {
    std::string extra;
    const char *detail;
  } cases[] = {
      // kid-1 with the MAC key of kid-2
      {eab(kKid, kOtherKey), "external account binding JWS verification error"},
      // a key identifier Pebble does not know
      {eab("kid-9", kKey), "references a key that is not known"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(acme_init(config(c.extra).c_str()), 0) << acme_last_error();
    EXPECT_EQ(acme_order("{\"domains\":[\"eab.test\"]}"), -1);
    const std::string message = acme_last_error();
    EXPECT_EQ(message.rfind("newAccount HTTP ", 0), 0u) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    EXPECT_STREQ(g.account_url, "");
  }
}

TEST_F(PebbleEabTest, MissingBindingIsRefusedBeforeRegistering) {
  ASSERT_EQ(acme_init(config("").c_str()), 0) << acme_last_error();
  EXPECT_EQ(acme_order("{\"domains\":[\"eab.test\"]}"), -1);
  EXPECT_STREQ(acme_last_error(),
               "the authority requires external account binding (eab_kid and eab_hmac_key)");
  EXPECT_EQ(registrations(), 0);
}

// A renewal has the account key but not the MAC key any more: the account
// that exists is found without a binding, and a key that is no account is
// told so.
TEST_F(PebbleEabTest, StoredAccountNeedsNoBindingAgain) {
  ASSERT_EQ(acme_init(config(eab(kKid, kKey)).c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"eab.test\"]}"), 0) << acme_last_error();
  const std::string account = g.account_url;
  ASSERT_EQ(acme_init(config("").c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"eab.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(g.account_url, account);
  EXPECT_EQ(registrations(), 2);

  qvtest::TempDir other;
  const std::string fresh = "{\"directory_url\":\"" + pebble.directory_url() + "\",\"storage_dir\":\"" +
                            other.path() + "\",\"ca_file\":\"" + pebble.ca_file() + "\"}";
  ASSERT_EQ(acme_init(fresh.c_str()), 0) << acme_last_error();  // makes account.key, which is no account
  ASSERT_EQ(acme_init(fresh.c_str()), 0) << acme_last_error();
  EXPECT_EQ(acme_order("{\"domains\":[\"eab.test\"]}"), -1);
  const std::string message = acme_last_error();
  EXPECT_EQ(message.rfind("the authority requires external account binding (eab_kid and eab_hmac_key): "
                          "account.key is not an account there: newAccount HTTP 400: ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("accountDoesNotExist"), std::string::npos) << message;
  EXPECT_EQ(registrations(), 3);
}

}  // namespace
