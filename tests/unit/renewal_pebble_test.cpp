// SPDX-License-Identifier: Apache-2.0
// Renewal information and replacement orders against Pebble (which serves
// renewalInfo), on 127.0.0.1 with verification on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/client.h"
#include "base/timestamps.h"
#include "quivarel-acme.h"
#include "support/cert_tools.h"
#include "support/json_check.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::PebbleHarness;

std::string config_for(const PebbleHarness &p, const std::string &storage) {
  return "{\"directory_url\":\"" + p.directory_url() + "\",\"storage_dir\":\"" + storage +
         "\",\"ca_file\":\"" + p.ca_file() + "\",\"dns_resolvers\":[\"127.0.0.1:" +
         std::to_string(p.dns_port()) + "\"]}";
}

std::string run(const std::vector<std::string> &argv) {
  std::string out;
  qvtest::run_command(argv, &out);
  return out;
}

// notBefore or notAfter of the certificate, as openssl prints it in ISO 8601.
quivarel::Timestamp openssl_date(const std::string &pem_file, const std::string &which) {
  std::string out =
      run({"openssl", "x509", "-in", pem_file, "-noout", "-" + which, "-dateopt", "iso_8601"});
  out = out.substr(out.find('=') + 1);
  out = out.substr(0, out.find('\n'));
  quivarel::Timestamp t;
  EXPECT_TRUE(quivarel::parse_rfc3339(out, &t)) << out;
  return t;
}

quivarel::Timestamp timestamp(const std::string &text) {
  quivarel::Timestamp t;
  EXPECT_TRUE(quivarel::parse_rfc3339(text, &t)) << text;
  return t;
}

class RenewalPebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::pebble_available()) GTEST_SKIP() << "pebble is not installed";
    ASSERT_TRUE(pebble.start());
    ASSERT_EQ(acme_init(config_for(pebble, dir.path()).c_str()), 0) << acme_last_error();
  }
  // Orders, publishes the records, validates and finalizes; the leaf's PEM.
  std::string issue(const std::string &domains_json) {
    if (acme_order(domains_json.c_str()) != 0) return "order: " + std::string(acme_last_error());
    for (int i = 0; i < g.authz_count; i++)
      pebble.set_txt(std::string(g.authz[i].txt_name) + ".", g.authz[i].txt_value);
    if (acme_validate() != 0) return "validate: " + std::string(acme_last_error());
    if (acme_finalize() != 0) return "finalize: " + std::string(acme_last_error());
    const std::string chain = acme_get_certificate();
    return chain.substr(0, chain.find("-----BEGIN CERTIFICATE-----", 1));
  }
  PebbleHarness pebble;
  qvtest::TempDir dir;
};

TEST_F(RenewalPebbleTest, WindowOfAnIssuedCertificateAndItsReplacement) {
  // A certificate whose replacement Pebble can take: it refuses that of one
  // whose serial has a sign byte (one in 255), which the library then orders
  // without "replaces" (unit-tested with a fake authority).
  std::string leaf;
  for (int tries = 0; tries < 5; tries++) {
    leaf = issue("{\"domains\":[\"r.test\",\"www.r.test\"]}");
    ASSERT_NE(leaf.find("BEGIN CERTIFICATE"), std::string::npos) << leaf;
    qvtest::write_file(dir.file("leaf.pem"), leaf);
    if (!qvtest::serial_has_sign_byte(dir.file("leaf.pem"))) break;
  }
  ASSERT_FALSE(qvtest::serial_has_sign_byte(dir.file("leaf.pem"))) << "five serials with a sign byte";

  // The chain as the host has it on disk: the first certificate is the leaf.
  ASSERT_EQ(acme_renewal_info(acme_get_certificate()), 0) << acme_last_error();
  const std::string info = acme_get_renewal_info();
  const std::string cert_id = qvtest::json_eval(info, "d['cert_id']");
  EXPECT_EQ(cert_id, qvtest::openssl_cert_id(dir.file("leaf.pem"))) << info;
  EXPECT_STREQ(acme_last_problem(), "{}");

  // The suggested window lies within the certificate's validity.
  const auto start = timestamp(qvtest::json_eval(info, "d['suggested_window']['start']"));
  const auto end = timestamp(qvtest::json_eval(info, "d['suggested_window']['end']"));
  const auto not_before = openssl_date(dir.file("leaf.pem"), "startdate");
  const auto not_after = openssl_date(dir.file("leaf.pem"), "enddate");
  EXPECT_TRUE(start < end) << info;
  EXPECT_FALSE(start < not_before) << info;
  EXPECT_FALSE(not_after < end) << info;
  EXPECT_EQ(qvtest::json_eval(info, "type(d['retry_after']).__name__"), "int") << info;

  // A renewal order naming the certificate is accepted and issued.
  const std::string renewed =
      issue("{\"domains\":[\"r.test\",\"www.r.test\"],\"replaces\":\"" + cert_id + "\"}");
  ASSERT_NE(renewed.find("BEGIN CERTIFICATE"), std::string::npos) << renewed;
  EXPECT_EQ(qvtest::json_eval(acme_order_info(), "d['replaces']"), cert_id);
  EXPECT_EQ(qvtest::json_eval(acme_order_info(), "d['replaces_dropped']"), "");
  EXPECT_NE(renewed, leaf);

  // The same certificate cannot be replaced twice: the order goes without
  // it. Pebble 2.6 answers 409 without the alreadyReplaced type.
  ASSERT_EQ(acme_order(("{\"domains\":[\"r.test\"],\"replaces\":\"" + cert_id + "\"}").c_str()), 0)
      << acme_last_error();
  const std::string dropped = qvtest::json_eval(acme_order_info(), "d['replaces_dropped']");
  EXPECT_TRUE(dropped == "alreadyReplaced" || dropped == "conflict") << acme_order_info();
  EXPECT_STREQ(acme_last_problem(), "{}");
}

}  // namespace
