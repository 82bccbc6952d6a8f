// SPDX-License-Identifier: Apache-2.0
#include "support/pebble_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string curl_get(const std::string& ca_file, const std::string& url) {
  std::string out;
  int rc = qvtest::run_command({"curl", "-sS", "--fail", "--max-time", "10", "--cacert", ca_file, url}, &out);
  return rc == 0 ? out : "curl failed: " + out;
}

std::string dig_txt(uint16_t port, const std::string& name) {
  std::string out;
  qvtest::run_command({"dig", "@127.0.0.1", "-p", std::to_string(port), "TXT", name, "+short", "+time=2",
                       "+tries=1"},
                      &out);
  return out;
}

TEST(PebbleHarness, ServesDirectoryDnsAndRoot) {
  if (!qvtest::pebble_available()) GTEST_SKIP() << "pebble not installed";
  qvtest::PebbleHarness pebble;
  ASSERT_TRUE(pebble.start());

  // The test CA must verify both names of the HTTPS certificate.
  std::string dir = curl_get(pebble.ca_file(), pebble.directory_url());
  for (const char* member : {"\"newNonce\"", "\"newAccount\"", "\"newOrder\""})
    EXPECT_NE(dir.find(member), std::string::npos) << member << " missing in " << dir;
  std::string by_name =
      curl_get(pebble.ca_file(), "https://localhost:" + std::to_string(pebble.acme_port()) + "/dir");
  EXPECT_NE(by_name.find("\"newOrder\""), std::string::npos) << by_name;
  EXPECT_EQ(pebble.count_log("GET /dir -> calling handler()"), 2) << pebble.log_text();

  const std::string name = "_acme-challenge.a.test.";
  ASSERT_TRUE(pebble.set_txt(name, "token-value_1"));
  EXPECT_EQ(dig_txt(pebble.dns_port(), name), "\"token-value_1\"\n");
  ASSERT_TRUE(pebble.clear_txt(name));
  EXPECT_EQ(dig_txt(pebble.dns_port(), name), "");

  std::string root = pebble.root_pem();
  EXPECT_EQ(root.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << root;
}

TEST(PebbleHarness, AppliesNonceOptionAndStopsServers) {
  if (!qvtest::pebble_available()) GTEST_SKIP() << "pebble not installed";
  qvtest::PebbleHarness pebble;
  qvtest::PebbleOptions options;
  options.nonce_reject_30 = true;
  ASSERT_TRUE(pebble.start(options));
  EXPECT_EQ(pebble.count_log("Configured to reject 30% of good nonces"), 1) << pebble.log_text();
  EXPECT_EQ(pebble.count_log("authz reuse for each identifier 0%"), 1) << pebble.log_text();

  const std::string url = pebble.directory_url();
  const std::string ca = pebble.ca_file();
  const std::string dir = pebble.tempdir();
  pebble.stop();
  std::string out;
  EXPECT_NE(qvtest::run_command({"curl", "-sS", "--max-time", "5", "-k", url}, &out), 0) << out;
  EXPECT_NE(qvtest::run_command({"test", "-e", dir}), 0) << dir << " still exists";
}

// The -help texts of the two challtestsrv generations (cut to the DNS lines).
TEST(PebbleHarness, ChallTestSrvFlagsFollowTheVersion) {
  const std::string old_help = "  -dns01 string\n    \tComma separated bind addresses/ports for DNS-01 challenges\n";
  const std::string new_help =
      "  -dnsserver string\n    \tComma separated bind addresses/ports for serving DNS queries.\n"
      "  -doh string\n    \tComma separated bind addresses/ports for DoH queries.\n"
      "  -doh-cert string\n";
  const struct {
    std::string help;
    std::vector<std::string> want;
  } cases[] = {
      {old_help, {"-dns01", "127.0.0.1:53"}},
      {old_help + "  -doh string\n", {"-dns01", "127.0.0.1:53", "-doh", ""}},
      {new_help, {"-dnsserver", "127.0.0.1:53", "-doh", ""}},
      // -doh-cert alone is no -doh flag.
      {"  -dnsserver string\n  -doh-cert string\n", {"-dnsserver", "127.0.0.1:53"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, qvtest::challtestsrv_dns_flags(c.help, "127.0.0.1:53")) << c.help;
}

}  // namespace
