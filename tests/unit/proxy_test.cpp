// SPDX-License-Identifier: Apache-2.0
// Going through an HTTP proxy: the proxy URL, curl's NO_PROXY list, the
// CONNECT request, and quivarel::https_request through a real tinyproxy
// and through scripted proxies that misbehave.
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"
#include "http/https_client.h"
#include "support/fake_proxy.h"
#include "support/tinyproxy_harness.h"
#include "support/tls_test_server.h"

namespace {

using qvtest::FakeProxy;
using qvtest::http_answer;
using qvtest::TlsTestServer;

std::string last_error() { return quivarel::g_err; }

TEST(ProxyUrl, ParsesWhatCurlAccepts) {
  const struct {
    const char *url, *host, *port, *user, *password, *label;
    bool credentials;
  } cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1", "3128", "", "", "proxy 127.0.0.1:3128", false},
      {"HTTP://proxy.corp.test:8080/", "proxy.corp.test", "8080", "", "", "proxy proxy.corp.test:8080", false},
      {"http://proxy.corp.test", "proxy.corp.test", "1080", "", "", "proxy proxy.corp.test:1080", false},
      {"http://[::1]:3128", "::1", "3128", "", "", "proxy [::1]:3128", false},
      {"http://alice:s%40cret%3a@p.test:3128", "p.test", "3128", "alice", "s@cret:", "proxy p.test:3128", true},
      {"http://alice@p.test:3128", "p.test", "3128", "alice", "", "proxy p.test:3128", true},
      {"http://a:b@c@p.test:1", "p.test", "1", "a", "b@c", "proxy p.test:1", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    quivarel::ProxyUrl p;
    ASSERT_EQ(0, quivarel::parse_proxy_url(c.url, &p)) << last_error();
    EXPECT_EQ(c.host, p.host);
    EXPECT_EQ(c.port, p.port);
    EXPECT_EQ(c.user, p.user);
    EXPECT_EQ(c.password, p.password);
    EXPECT_EQ(c.credentials, p.has_credentials);
    EXPECT_EQ(c.label, p.label);
  }
}

TEST(ProxyUrl, RefusesOthersWithoutShowingThePassword) {
  const struct {
    const char *url, *message;
  } cases[] = {
      {"https://u:hunter2@p.test:3128", "proxy URL must start with http://"},
      {"socks5://u:hunter2@p.test:1080", "proxy URL must start with http://"},
      {"p.test:3128", "proxy URL must start with http://"},
      {"http://u:hunter2@:3128", "proxy URL names no host"},
      {"http://u:hunter2@p.test:0", "proxy URL has a bad port: 0"},
      {"http://u:hunter2@p.test:65536", "proxy URL has a bad port: 65536"},
      {"http://u:hunter2@p.test:", "proxy URL has a bad port: "},
      {"http://u:hunter2@p.test:31x", "proxy URL has a bad port: 31x"},
      {"http://u:hunter2@p.test:3128/path", "proxy URL has a path, query or bad percent escape"},
      {"http://u:hunter2%4@p.test:3128", "proxy URL has a path, query or bad percent escape"},
      {"http://u:hunter 2@p.test:3128", "proxy URL has a space or a control byte"},
      {"http://u:hunter2\r\n@p.test:3128", "proxy URL has a space or a control byte"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    quivarel::ProxyUrl p;
    EXPECT_EQ(-1, quivarel::parse_proxy_url(c.url, &p));
    EXPECT_EQ(c.message, last_error());
    EXPECT_EQ(std::string::npos, last_error().find("hunter"));
  }
}

TEST(NoProxy, FollowsCurlsList) {
  const struct {
    const char *list, *host;
    bool bypass;
  } cases[] = {
      {"", "acme.test", false},
      {"*", "acme.test", true},
      {"*", "10.1.2.3", true},
      {"acme.test", "acme.test", true},
      {"acme.test", "ACME.Test.", true},
      {"acme.test", "dir.acme.test", true},
      {".acme.test", "dir.acme.test", true},
      {".acme.test", "acme.test", true},
      {"acme.test", "notacme.test", false},
      {"acme.test", "acme.test.evil", false},
      {"dir.acme.test", "acme.test", false},
      {"a.test, b.test ,c.test", "b.test", true},
      {"a.test b.test", "x.b.test", true},
      {"a.test,,", "b.test", false},
      {"*.acme.test", "dir.acme.test", false},  // curl has no wildcards but "*" alone
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.70", false},
      {"192.168.1.0/33", "192.168.1.7", false},
      {"127.0.0.1", "localhost", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"[::1]", "::1", true},
      {"::1", "::1", true},
      {"10.0.0.0/8", "10.acme.test", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(c.bypass, quivarel::bypasses_proxy(c.list, c.host));
  }
}

TEST(ConnectRequest, NamesTheAuthorityAndSendsBasicCredentials) {
  quivarel::ProxyUrl plain;
  ASSERT_EQ(0, quivarel::parse_proxy_url("http://p.test:3128", &plain));
  EXPECT_EQ("CONNECT acme.test:443 HTTP/1.1\r\nHost: acme.test:443\r\nUser-Agent: quivarel-acme/1.0\r\n\r\n",
            quivarel::connect_request(plain, "acme.test", "443"));
  // RFC 7617's example credentials, and an IPv6 authority in brackets.
  quivarel::ProxyUrl creds;
  ASSERT_EQ(0, quivarel::parse_proxy_url("http://Aladdin:open%20sesame@p.test:3128", &creds));
  EXPECT_EQ("CONNECT [::1]:14000 HTTP/1.1\r\nHost: [::1]:14000\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nUser-Agent: quivarel-acme/1.0\r\n\r\n",
            quivarel::connect_request(creds, "::1", "14000"));
}

// A response record that releases its body.
struct Response {
  acme_http_response r{};
  ~Response() { std::free(r.body); }
};

class ThroughProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(0, quivarel::set_trust_anchors_pem(server.ca_pem().data(), server.ca_pem().size())) << last_error();
  }
  void TearDown() override {
    quivarel::set_proxy(nullptr, "");
    quivarel::use_builtin_roots();
    quivarel::set_io_timeout_ms(0);
    quivarel::set_exchange_deadline_ms(0);
    quivarel::set_request_log(nullptr);
    quivarel::forget_tls_sessions();
    quivarel::clear_cancel();
  }
  static void use_proxy(const std::string &url, const std::string &no_proxy = "") {
    quivarel::ProxyUrl p;
    ASSERT_EQ(0, quivarel::parse_proxy_url(url, &p)) << last_error();
    quivarel::set_proxy(&p, no_proxy);
  }
  int get(Response &resp, const std::string &url, quivarel::Persist persist = quivarel::Persist::kNone) {
    return quivarel::https_request("GET", url.c_str(), nullptr, nullptr, 0, &resp.r, nullptr, persist);
  }
  int get(Response &resp, quivarel::Persist persist = quivarel::Persist::kNone) {
    return get(resp, server.base_url() + "/", persist);
  }
  std::string connect_line() const { return "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1"; }
  std::string proxy_label(uint16_t port) const { return "proxy 127.0.0.1:" + std::to_string(port); }

  TlsTestServer server{[](const std::string &) { return http_answer(200, "ok"); }, options()};
  static TlsTestServer::Options options() {
    TlsTestServer::Options o;
    o.resumption = TlsTestServer::Resumption::kTickets;
    o.tls_version = 13;
    o.requests_per_connection = 0;
    return o;
  }
};

// The request reaches the server inside a tunnel the proxy opened, with the
// server's certificate checked as on a direct connection; kept connections
// and sessions work through it and are never shared with direct ones.
TEST_F(ThroughProxyTest, RealProxyTunnelsRequestsAndKeepsConnections) {
  if (!qvtest::tinyproxy_available()) GTEST_SKIP() << "tinyproxy is not installed";
  qvtest::TinyproxyHarness proxy;
  ASSERT_TRUE(proxy.start());
  use_proxy(proxy.url());

  testing::internal::CaptureStderr();
  quivarel::set_request_log("log: ");
  Response one;
  ASSERT_EQ(0, get(one)) << last_error();
  quivarel::set_request_log(nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(200, one.r.status);
  EXPECT_EQ(1, proxy.count_log(connect_line())) << proxy.log_text();
  EXPECT_NE(std::string::npos, log.find(" ms via " + proxy_label(proxy.port()) + "\n")) << log;
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ(0u, server.requests()[0].rfind("GET / HTTP/1.1\r\n", 0)) << server.requests()[0];

  // Kept connections: three requests, one tunnel, one TCP connection.
  const uint64_t opened = quivarel::connections_opened();
  for (int i = 0; i < 3; ++i) {
    Response r;
    ASSERT_EQ(0, get(r, quivarel::Persist::kReuse)) << last_error();
  }
  EXPECT_EQ(1u, quivarel::connections_opened() - opened);
  EXPECT_EQ(2, proxy.count_log(connect_line()));

  // A server that closes after each answer: every request a new tunnel,
  // each one resuming the session of the one before.
  TlsTestServer::Options closing = options();
  closing.requests_per_connection = 1;
  TlsTestServer once([](const std::string &) { return http_answer(200, "ok"); }, closing);
  ASSERT_TRUE(once.ok()) << once.error();
  ASSERT_EQ(0, quivarel::set_trust_anchors_pem(once.ca_pem().data(), once.ca_pem().size())) << last_error();
  use_proxy(proxy.url());
  for (int i = 0; i < 3; ++i) {
    Response r;
    ASSERT_EQ(0, get(r, once.base_url() + "/", quivarel::Persist::kReuse)) << last_error();
  }
  EXPECT_EQ(1u, once.full_handshakes());
  EXPECT_EQ(2u, once.resumed_handshakes());
  EXPECT_EQ(3, proxy.count_log("): CONNECT 127.0.0.1:" + std::to_string(once.port()) + " "));

  // A direct request takes neither the tunnel nor its session: a new
  // connection and a full handshake.
  quivarel::set_proxy(nullptr, "");
  const std::size_t full = server.full_handshakes();
  Response direct;
  ASSERT_EQ(0, get(direct, quivarel::Persist::kReuse)) << last_error();
  EXPECT_EQ(full + 1, server.full_handshakes());
  EXPECT_EQ(2, proxy.count_log(connect_line()));

  // Inside the tunnel the certificate is checked against the anchors.
  use_proxy(proxy.url());
  quivarel::use_builtin_roots();
  Response untrusted;
  EXPECT_EQ(-1, get(untrusted));
  EXPECT_EQ(0u, last_error().rfind("TLS handshake with 127.0.0.1 failed", 0)) << last_error();
  EXPECT_NE(std::string::npos, last_error().find("does not chain to the trust anchors")) << last_error();
}

TEST_F(ThroughProxyTest, NoProxyListGoesDirect) {
  if (!qvtest::tinyproxy_available()) GTEST_SKIP() << "tinyproxy is not installed";
  qvtest::TinyproxyHarness proxy;
  ASSERT_TRUE(proxy.start());
  for (const char *list : {"127.0.0.1", "127.0.0.0/8", "*", "other.test,127.0.0.1"}) {
    SCOPED_TRACE(list);
    use_proxy(proxy.url(), list);
    Response r;
    ASSERT_EQ(0, get(r)) << last_error();
  }
  EXPECT_EQ(0, proxy.count_log("): CONNECT ")) << proxy.log_text();
  use_proxy(proxy.url(), "localhost,10.0.0.0/8");
  Response r;
  ASSERT_EQ(0, get(r)) << last_error();
  EXPECT_EQ(1, proxy.count_log(connect_line()));
}

// The proxy's refusals, each one line naming the proxy, never the password.
TEST_F(ThroughProxyTest, RealProxyRefusalsNameTheProxy) {
  if (!qvtest::tinyproxy_available()) GTEST_SKIP() << "tinyproxy is not installed";
  qvtest::TinyproxyHarness proxy;
  ASSERT_TRUE(proxy.start({"alice:right-pass", {server.port()}}));
  const std::string label = proxy_label(proxy.port());
  const std::string target = "127.0.0.1:" + std::to_string(server.port());

  use_proxy(proxy.url("alice:right-pass"));
  Response ok;
  ASSERT_EQ(0, get(ok)) << last_error();

  use_proxy(proxy.url("alice:wrong-pass"));
  testing::internal::CaptureStderr();
  quivarel::set_request_log("log: ");
  Response denied;
  EXPECT_EQ(-1, get(denied));
  quivarel::set_request_log(nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(label + " refused CONNECT " + target +
                ": 401 Unauthorized; the proxy did not accept the user name and password of the proxy URL",
            last_error());
  EXPECT_EQ(std::string::npos, (last_error() + log).find("wrong-pass")) << log;
  EXPECT_EQ(nullptr, denied.r.body);

  use_proxy(proxy.url());
  Response anonymous;
  EXPECT_EQ(-1, get(anonymous));
  EXPECT_EQ(label + " refused CONNECT " + target +
                ": 407 Proxy Authentication Required; it asks for a user name and password "
                "(http://USER:PASSWORD@HOST:PORT)",
            last_error());

  // A port its rules do not let CONNECT reach.
  TlsTestServer other([](const std::string &) { return http_answer(200, "ok"); });
  ASSERT_TRUE(other.ok());
  use_proxy(proxy.url("alice:right-pass"));
  Response forbidden;
  EXPECT_EQ(-1, get(forbidden, other.base_url() + "/"));
  EXPECT_EQ(label + " refused CONNECT 127.0.0.1:" + std::to_string(other.port()) + ": 403 Access violation",
            last_error());
  EXPECT_EQ(0u, other.connections());
}

// Proxies that answer what no real one here can be made to: each fails
// the request at once with a message naming the proxy.
TEST_F(ThroughProxyTest, HostileProxiesFailCleanly) {
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    const char *name;
    std::string answer;
    FakeProxy::Then then;
    std::string message;  // after "proxy 127.0.0.1:PORT"
  } cases[] = {
      {"502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", FakeProxy::Then::kClose,
       " refused CONNECT " + target + ": 502 Bad Gateway"},
      {"control bytes in the reason", "HTTP/1.1 503 No\x1b[2Jway\r\n\r\n", FakeProxy::Then::kClose,
       " refused CONNECT " + target + ": 503 No?[2Jway"},
      {"closes without answering", "", FakeProxy::Then::kClose,
       " closed the connection without answering CONNECT " + target},
      {"cut in its head", "HTTP/1.1 200 Connection est", FakeProxy::Then::kClose,
       " closed the connection in the middle of its answer to CONNECT " + target},
      {"a head that never ends", "HTTP/1.1 200 OK\r\nX-Filler: a", FakeProxy::Then::kEndless,
       ": answer to CONNECT " + target + " is longer than 16384 bytes"},
      {"200 then garbage", "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x03garbage",
       FakeProxy::Then::kHold,
       " sent 10 bytes after its answer to CONNECT " + target + ", before any came from the server"},
      {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", FakeProxy::Then::kClose, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy fake(c.answer, c.then);
    ASSERT_TRUE(fake.ok());
    use_proxy(fake.url());
    Response r;
    EXPECT_EQ(-1, get(r));
    const std::string label = proxy_label(fake.port());
    EXPECT_EQ(c.message.empty() ? "malformed HTTP response from " + label : label + c.message, last_error());
    ASSERT_EQ(1u, fake.requests().size());
    EXPECT_EQ(0u, fake.requests()[0].rfind("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n", 0));
    EXPECT_EQ(0u, server.connections());
  }
}

// A silent proxy runs into the same limits, and acme_cancel, as a silent
// server.
TEST_F(ThroughProxyTest, SilentProxyRunsIntoTheLimitsAndCancel) {
  FakeProxy fake("", FakeProxy::Then::kHold);
  ASSERT_TRUE(fake.ok());
  use_proxy(fake.url());
  const std::string label = proxy_label(fake.port());

  quivarel::set_io_timeout_ms(150);
  Response step;
  EXPECT_EQ(-1, get(step));
  EXPECT_EQ("answer to CONNECT from " + label + " timed out", last_error());
  quivarel::set_io_timeout_ms(0);

  quivarel::set_exchange_deadline_ms(300);
  Response whole;
  EXPECT_EQ(-1, get(whole));
  EXPECT_EQ(label + ": no complete response within 300 ms", last_error());
  quivarel::set_exchange_deadline_ms(0);

  std::thread canceller([&] {
    for (int i = 0; i < 500 && fake.requests().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    acme_cancel();
  });
  Response cancelled;
  EXPECT_EQ(-1, get(cancelled));
  canceller.join();
  EXPECT_EQ("cancelled while waiting for " + label, last_error());
  EXPECT_EQ(0u, server.connections());
}

}  // namespace

namespace {

// acme_init reads "proxy" before it reaches the authority: a bad one stops
// it there, its password unshown.
TEST(ProxyConfig, BadProxyUrlStopsInitBeforeAnyRequest) {
  EXPECT_EQ(-1, acme_init("{\"directory_url\":\"https://127.0.0.1:1/dir\",\"storage_dir\":\"/nonexistent/x\","
                          "\"proxy\":\"https://u:hunter2@p.test:3128\"}"));
  EXPECT_STREQ("proxy URL must start with http://", acme_last_error());
  EXPECT_EQ(-1, acme_init("{\"directory_url\":\"https://127.0.0.1:1/dir\",\"storage_dir\":\"/nonexistent/x\","
                          "\"proxy\":\"http:\\/\\/u:hunter2@127.0.0.1:1\"}"));
  EXPECT_STREQ("connect proxy 127.0.0.1:1 failed: NET - The connection to the given server / port failed",
               acme_last_error());
  quivarel::set_proxy(nullptr, "");
}

}  // namespace
