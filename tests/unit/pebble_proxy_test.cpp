// SPDX-License-Identifier: Apache-2.0
// A whole issuance against Pebble through a real proxy (tinyproxy, with
// Basic authentication): every request goes through it, as the request
// log and the proxy's own log show; no_proxy covering the authority gives
// direct connections.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "acme/client.h"
#include "http/https_client.h"
#include "quivarel-acme.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"
#include "support/tinyproxy_harness.h"

namespace {

using quivarel::g;

// Lines of text that contain needle.
int count_lines(const std::string &text, const std::string &needle) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

class PebbleProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::pebble_available()) GTEST_SKIP() << "pebble is not installed";
    if (!qvtest::tinyproxy_available()) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_TRUE(pebble.start());
    ASSERT_TRUE(proxy.start({"acme:s3cret-proxy-pass", {pebble.acme_port()}}));
  }
  void TearDown() override {
    quivarel::set_request_log(nullptr);
    quivarel::set_proxy(nullptr, "");
  }
  std::string config(const std::string &extra) const {
    return "{\"directory_url\":\"" + pebble.directory_url() + "\",\"storage_dir\":\"" + dir.file("state") +
           "\",\"ca_file\":\"" + pebble.ca_file() + "\",\"dns_resolvers\":[\"127.0.0.1:" +
           std::to_string(pebble.dns_port()) + "\"],\"verbose\":true,\"verbose_prefix\":\"req: \"" + extra + "}";
  }
  qvtest::PebbleHarness pebble;
  qvtest::TinyproxyHarness proxy;
  qvtest::TempDir dir;
};

TEST_F(PebbleProxyTest, IssuesThroughTheProxyWithKeptConnections) {
  const std::string connect = "): CONNECT 127.0.0.1:" + std::to_string(pebble.acme_port()) + " HTTP/1.1";
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, acme_init(config(",\"proxy\":\"" + proxy.url("acme:s3cret-proxy-pass") +
                                "\",\"no_proxy\":\"localhost,10.0.0.0/8\",\"reuse_connections\":true")
                             .c_str()))
      << acme_last_error();
  ASSERT_EQ(0, acme_order("{\"domains\":[\"proxied.test\"]}")) << acme_last_error();
  for (int i = 0; i < g.authz_count; i++)
    ASSERT_TRUE(pebble.set_txt(std::string(g.authz[i].txt_name) + ".", g.authz[i].txt_value));
  ASSERT_EQ(0, acme_validate()) << acme_last_error();
  ASSERT_EQ(0, acme_finalize()) << acme_last_error();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_STREQ("issued", g.state);
  EXPECT_NE(std::string::npos, std::string(acme_get_certificate()).find("BEGIN CERTIFICATE"));

  // Every request named the proxy, and the password nowhere.
  const std::string via = " via proxy 127.0.0.1:" + std::to_string(proxy.port());
  const int requests = count_lines(log, "req: ");
  EXPECT_GT(requests, 5) << log;
  EXPECT_EQ(requests, count_lines(log, via)) << log;
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  EXPECT_EQ(std::string::npos, std::string(acme_status()).find("s3cret"));
  // Kept connections: far fewer tunnels than requests, each one the proxy's.
  const int tunnels = proxy.count_log(connect);
  EXPECT_GE(tunnels, 1) << proxy.log_text();
  EXPECT_LT(tunnels, requests) << proxy.log_text();
  EXPECT_EQ(tunnels, proxy.count_log("): CONNECT ")) << proxy.log_text();
  EXPECT_NE(std::string::npos, std::string(acme_directory_info()).find("\"proxy\":\"proxy 127.0.0.1:" +
                                                                           std::to_string(proxy.port()) + "\""));
}

TEST_F(PebbleProxyTest, NoProxyCoveringTheAuthorityGoesDirect) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, acme_init(config(",\"proxy\":\"" + proxy.url() + "\",\"no_proxy\":\"example.test, 127.0.0.1\"").c_str()))
      << acme_last_error();
  ASSERT_EQ(0, acme_order("{\"domains\":[\"direct.test\"]}")) << acme_last_error();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GT(count_lines(log, "req: "), 2) << log;
  EXPECT_EQ(0, count_lines(log, " via ")) << log;
  EXPECT_EQ(0, proxy.count_log("): CONNECT ")) << proxy.log_text();
  EXPECT_NE(std::string::npos, std::string(acme_directory_info()).find("\"proxy\":\"\""));
}

}  // namespace
