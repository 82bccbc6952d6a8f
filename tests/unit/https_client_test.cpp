// SPDX-License-Identifier: Apache-2.0
// quivarel::https_request against the local TLS test server.
#include "http/https_client.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "http/builtin_roots.h"
#include "support/tls_test_server.h"

namespace {

using qvtest::http_answer;
using qvtest::TlsTestServer;
using Misbehaviour = qvtest::TlsTestServer::Misbehaviour;
using Resumption = qvtest::TlsTestServer::Resumption;

// A response record that releases its body.
struct Response {
  acme_http_response r;
  Response() { std::memset(&r, 0x5a, sizeof r); }  // garbage: the call must zero it
  ~Response() {
    if (r.body != reinterpret_cast<char *>(0x5a5a5a5a5a5a5a5a)) std::free(r.body);
  }
  std::string body() const { return r.body ? std::string(r.body, r.body_len) : std::string(); }
  bool all_zero() const {
    const auto *p = reinterpret_cast<const unsigned char *>(&r);
    for (std::size_t i = 0; i < sizeof r; ++i)
      if (p[i]) return false;
    return true;
  }
};

std::string last_error() { return quivarel::g_err; }

using quivarel::Persist;
// What the fixture's requests ask for; tests of kept sessions and
// connections set kReuse.
Persist g_persist = Persist::kNone;

class HttpsClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    quivarel::use_builtin_roots();
    quivarel::set_io_timeout_ms(0);
    quivarel::set_exchange_deadline_ms(0);
    quivarel::forget_tls_sessions();
    g_persist = Persist::kNone;
  }
  static void trust(const TlsTestServer &server) {
    ASSERT_EQ(0, quivarel::set_trust_anchors_pem(server.ca_pem().data(), server.ca_pem().size()))
        << last_error();
  }
  static int get(const TlsTestServer &server, Response &resp, int insecure = 0, const std::string &path = "/") {
    return quivarel::https_request("GET", (server.base_url() + path).c_str(), nullptr, nullptr, insecure, &resp.r,
                                   nullptr, g_persist);
  }
  // A GET of url that must succeed.
  static void fetch(const std::string &url, int insecure = 0) {
    Response resp;
    ASSERT_EQ(0, quivarel::https_request("GET", url.c_str(), nullptr, nullptr, insecure, &resp.r, nullptr, g_persist))
        << url << ": " << last_error();
    EXPECT_EQ(200, resp.r.status);
  }
  static void fetch(const TlsTestServer &server, int insecure = 0) { fetch(server.base_url() + "/", insecure); }
  static TlsTestServer::Options resuming(int tls_version, Resumption how = Resumption::kTickets) {
    TlsTestServer::Options o;
    o.tls_version = tls_version;
    o.resumption = how;
    return o;
  }
};

// Full and resumed handshakes the server completed.
std::pair<std::size_t, std::size_t> handshakes(const TlsTestServer &server) {
  return {server.full_handshakes(), server.resumed_handshakes()};
}
using Handshakes = std::pair<std::size_t, std::size_t>;

struct ResumptionCase {
  const char *name;
  int tls_version;
  Resumption how;
};
const ResumptionCase kResumptionCases[] = {
    {"TLS 1.3 tickets", 13, Resumption::kTickets},
    {"TLS 1.2 tickets", 12, Resumption::kTickets},
    {"TLS 1.2 session identifiers", 12, Resumption::kSessionCache},
};

TEST(BuiltinRoots, AreIsrgX1ThenX2WithTheirPublishedFingerprints) {
  ASSERT_EQ(2730u, sizeof quivarel::ACME_CA_PEM);
  EXPECT_EQ('\0', quivarel::ACME_CA_PEM[2729]);
  EXPECT_EQ(2729u, std::strlen(quivarel::ACME_CA_PEM));

  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  ASSERT_EQ(0, mbedtls_x509_crt_parse(&chain, reinterpret_cast<const unsigned char *>(quivarel::ACME_CA_PEM),
                                      sizeof quivarel::ACME_CA_PEM));
  const char *expected[] = {
      "96:BC:EC:06:26:49:76:F3:74:60:77:9A:CF:28:C5:A7:CF:E8:A3:C0:AA:E1:1A:8F:FC:EE:05:C0:BD:DF:08:C6",
      "69:72:9B:8E:15:A8:6E:FC:17:7A:57:AF:B7:17:1D:FC:64:AD:D2:8C:2F:CA:8C:F1:50:7E:34:45:3C:CB:14:70",
  };
  int n = 0;
  for (const mbedtls_x509_crt *c = &chain; c && c->raw.len; c = c->next, ++n) {
    ASSERT_LT(n, 2);
    unsigned char digest[32];
    ASSERT_EQ(0, mbedtls_sha256(c->raw.p, c->raw.len, digest, 0));
    std::string hex;
    for (unsigned char b : digest) {
      char part[4];
      std::snprintf(part, sizeof part, hex.empty() ? "%02X" : ":%02X", b);
      hex += part;
    }
    EXPECT_EQ(expected[n], hex) << "certificate " << n;
  }
  EXPECT_EQ(2, n);
  mbedtls_x509_crt_free(&chain);
}

struct RequestCase {
  const char *name;
  const char *method;
  const char *content_type;
  const char *body;
  const char *expected_after_host;  // the request text after the Host line
};

TEST_F(HttpsClientTest, SendsTheRequestTextByteForByte) {
  TlsTestServer server(
      [](const std::string &) { return http_answer(200, "ok"); });
  ASSERT_TRUE(server.ok()) << server.error();
  trust(server);
  const std::string common = "User-Agent: quivarel-acme/1.0\r\nAccept: */*\r\nConnection: close\r\n";
  const RequestCase cases[] = {
      {"get", "GET", nullptr, nullptr, "\r\n"},
      {"type without body is not sent", "GET", "text/plain", nullptr, "\r\n"},
      {"head", "HEAD", nullptr, nullptr, "\r\n"},
      {"post with default type", "POST", nullptr, "{\"a\":1}",
       "Content-Type: application/jose+json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"post with given type", "POST", "text/plain", "", "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Response resp;
    ASSERT_EQ(0, quivarel::https_request(c.method, (server.base_url() + "/dir/x?q=1:2").c_str(), c.content_type,
                                         c.body, 0, &resp.r))
        << last_error();
    EXPECT_EQ(std::string(c.method) + " /dir/x?q=1:2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\n" + common + c.expected_after_host,
              server.last_request());
  }
}

TEST_F(HttpsClientTest, LongMethodTypeAndBodyAreSentWhole) {
  TlsTestServer server([](const std::string &) { return http_answer(200, ""); });
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string method(3000, 'M');
  const std::string type(5000, 't');
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  Response resp;
  ASSERT_EQ(0, quivarel::https_request(method.c_str(), server.base_url().c_str(), type.c_str(), body.c_str(), 1,
                                       &resp.r))
      << last_error();
  const std::string raw = server.last_request();
  EXPECT_EQ(0u, raw.rfind(method + " / HTTP/1.1\r\n", 0));
  EXPECT_NE(std::string::npos, raw.find("\r\nContent-Type: " + type + "\r\nContent-Length: 300000\r\n\r\n"));
  EXPECT_EQ(body, raw.substr(raw.size() - body.size()));
}

TEST_F(HttpsClientTest, HostLineWithoutPortForTheDefaultPort) {
  TlsTestServer::Options o;
  o.port = 443;
  TlsTestServer server([](const std::string &) { return http_answer(200, ""); }, o);
  if (!server.ok()) GTEST_SKIP() << "127.0.0.1:443 unavailable: " << server.error();
  trust(server);
  Response resp;
  ASSERT_EQ(0, quivarel::https_request("GET", "https://127.0.0.1", nullptr, nullptr, 0, &resp.r)) << last_error();
  EXPECT_EQ(0u, server.last_request().rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent:", 0));
}

TEST_F(HttpsClientTest, ErrorStatusIsASuccessWithHeadersAndBody) {
  TlsTestServer server([](const std::string &) {
    return http_answer(404, "{\"detail\":\"no such thing\"}",
                       "replay-nonce:\tnonce-1\r\nLocation: https://ca.test/acct/1\r\n"
                       "Content-Type: application/problem+json\r\n");
  });
  ASSERT_TRUE(server.ok()) << server.error();
  trust(server);
  Response resp;
  ASSERT_EQ(0, get(server, resp)) << last_error();
  EXPECT_EQ(404, resp.r.status);
  EXPECT_EQ("{\"detail\":\"no such thing\"}", resp.body());
  EXPECT_EQ('\0', resp.r.body[resp.r.body_len]);
  EXPECT_STREQ("nonce-1", resp.r.nonce);
  EXPECT_STREQ("https://ca.test/acct/1", resp.r.location);
  EXPECT_STREQ("application/problem+json", resp.r.content_type);
}

// A length in the head of an answer that carries no body announces none.
TEST_F(HttpsClientTest, AnswersWithoutBodyGiveAnEmptyTerminatedBody) {
  const struct {
    const char *method;
    std::string answer;
  } cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\nReplay-Nonce: n2\r\n\r\n"},
      {"HEAD", "HTTP/1.1 200 OK\r\nReplay-Nonce: n2\r\nContent-Length: 3297\r\n\r\n"},
      {"POST", "HTTP/1.1 204 No Content\r\nReplay-Nonce: n2\r\nContent-Length: 3297\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    TlsTestServer server([&c](const std::string &) { return c.answer; });
    ASSERT_TRUE(server.ok()) << server.error();
    trust(server);
    Response resp;
    ASSERT_EQ(0, quivarel::https_request(c.method, server.base_url().c_str(), nullptr, nullptr, 0, &resp.r))
        << last_error();
    ASSERT_NE(nullptr, resp.r.body);
    EXPECT_EQ(0u, resp.r.body_len);
    EXPECT_EQ('\0', resp.r.body[0]);
    EXPECT_STREQ("n2", resp.r.nonce);
  }
}

TEST_F(HttpsClientTest, LargeAndChunkedBodiesArriveWhole) {
  std::string big(300001, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);  // NUL bytes too
  TlsTestServer server([&big](const std::string &raw) {
    if (raw.rfind("GET /big ", 0) == 0) return http_answer(200, big);
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n");
  });
  ASSERT_TRUE(server.ok()) << server.error();
  trust(server);
  Response large;
  ASSERT_EQ(0, get(server, large, 0, "/big")) << last_error();
  EXPECT_EQ(big.size(), large.r.body_len);
  EXPECT_TRUE(large.body() == big);
  Response chunked;
  ASSERT_EQ(0, get(server, chunked, 0, "/chunked")) << last_error();
  EXPECT_EQ("hello world", chunked.body());
  EXPECT_EQ(11u, chunked.r.body_len);
}

// A head that is malformed ends the answer: nothing after it can mend it,
// so there is no wait for a server that keeps the connection open.
TEST_F(HttpsClientTest, MalformedAnswersFailWithTheRecordZeroed) {
  const struct {
    std::string answer;
    bool keep_open;
  } cases[] = {
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false},
      {"HTTP/1.\r\n\r\n", false},
      {"", false},
      {"HTTP/1.1 99999999999 OK\r\nContent-Length: 2\r\n\r\nhi", false},
      {"HTTP/1.1 99999999999 OK\r\nContent-Length: 2\r\n\r\nhi", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi", true},
  };
  // A wait for the close would run into this limit instead.
  quivarel::set_io_timeout_ms(5000);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer + (c.keep_open ? " (kept open)" : ""));
    const std::string answer = c.answer;
    TlsTestServer server([answer](const std::string &) { return answer; });
    ASSERT_TRUE(server.ok()) << server.error();
    if (c.keep_open) server.set_misbehaviour(Misbehaviour::kKeepOpen);
    Response resp;
    EXPECT_EQ(-1, get(server, resp, 1));
    EXPECT_EQ("malformed HTTP response from 127.0.0.1", last_error());
    EXPECT_TRUE(resp.all_zero());
  }
}

TEST_F(HttpsClientTest, RefusedUrlsLeaveTheRecordZeroedAndConnectNowhere) {
  TlsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string long_host = "https://" + std::string(256, 'h') + "/x";
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"http://127.0.0.1/", "only https URLs supported: http://127.0.0.1/"},
      {"HTTPS://127.0.0.1/", "only https URLs supported: HTTPS://127.0.0.1/"},
      {long_host, "host too long"},
      {server.base_url() + "/authz/0\r\nX-Injected: yes\r\n",
       "URL has byte 0x0d at offset " + std::to_string(server.base_url().size() + 8) + ": " +
           server.base_url() + "/authz/0"},
  };
  for (const auto &c : cases) {
    Response resp;
    EXPECT_EQ(-1, quivarel::https_request("GET", c.url.c_str(), nullptr, nullptr, 0, &resp.r));
    EXPECT_EQ(c.message, last_error());
    EXPECT_TRUE(resp.all_zero());
  }
  EXPECT_EQ(0u, server.connections());
}

TEST_F(HttpsClientTest, ConnectionRefusedNamesHostAndPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len));
  ::close(fd);  // nobody listens there now
  const std::string port = std::to_string(ntohs(addr.sin_port));
  Response resp;
  EXPECT_EQ(-1, quivarel::https_request("GET", ("https://127.0.0.1:" + port + "/").c_str(), nullptr, nullptr, 0,
                                        &resp.r));
  EXPECT_EQ(0u, last_error().rfind("connect 127.0.0.1:" + port + " failed: ", 0)) << last_error();
  EXPECT_TRUE(resp.all_zero());
}

TEST_F(HttpsClientTest, CertificateVerification) {
  TlsTestServer::Options self_signed;
  self_signed.self_signed = true;
  TlsTestServer::Options name_only;
  name_only.ip_in_certificate = false;
  TlsTestServer own_ca([](const std::string &) { return http_answer(200, "ca"); });
  TlsTestServer self([](const std::string &) { return http_answer(200, "self"); }, self_signed);
  TlsTestServer other_name([](const std::string &) { return http_answer(200, "name"); }, name_only);
  ASSERT_TRUE(own_ca.ok()) << own_ca.error();
  ASSERT_TRUE(self.ok()) << self.error();
  ASSERT_TRUE(other_name.ok()) << other_name.error();
  enum Anchors { kBuiltin, kOwnCa, kSelfCert, kOtherNameCa };
  const char *const kNotChained = "; the server's certificate does not chain to the trust anchors in use";
  const struct {
    const char *name;
    TlsTestServer *server;
    Anchors anchors;
    int insecure;
    bool accepted;
    const char *meaning;  // what the error adds after Mbed TLS's words, when refused
  } cases[] = {
      {"self-signed, built-in roots", &self, kBuiltin, 0, false, kNotChained},
      {"self-signed, insecure", &self, kBuiltin, 1, true, ""},
      {"self-signed, trusted itself", &self, kSelfCert, 0, true, ""},
      {"test CA, built-in roots", &own_ca, kBuiltin, 0, false, kNotChained},
      {"test CA, trusted", &own_ca, kOwnCa, 0, true, ""},
      {"test CA, other anchor", &own_ca, kSelfCert, 0, false, kNotChained},
      {"trusted CA, certificate for another name", &other_name, kOtherNameCa, 0, false,
       "; the server's certificate is not for this host name"},
      {"another name, insecure", &other_name, kOtherNameCa, 1, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anchors == kBuiltin) quivarel::use_builtin_roots();
    if (c.anchors == kOwnCa) trust(own_ca);
    if (c.anchors == kSelfCert) trust(self);
    if (c.anchors == kOtherNameCa) trust(other_name);
    Response resp;
    int rc = get(*c.server, resp, c.insecure);
    if (c.accepted) {
      EXPECT_EQ(0, rc) << last_error();
      EXPECT_EQ(200, resp.r.status);
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(0u, last_error().rfind("TLS handshake with 127.0.0.1 failed: ", 0)) << last_error();
      EXPECT_NE(last_error().find(c.meaning), std::string::npos) << last_error();
      EXPECT_TRUE(resp.all_zero());
    }
  }
}

TEST_F(HttpsClientTest, UnparsableAnchorsAreRefusedAndTheOldOnesKept) {
  TlsTestServer server([](const std::string &) { return http_answer(200, ""); });
  ASSERT_TRUE(server.ok()) << server.error();
  trust(server);
  const std::string junk = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(-1, quivarel::set_trust_anchors_pem(junk.data(), junk.size()));
  EXPECT_NE(std::string::npos, last_error().find("trust anchors")) << last_error();
  EXPECT_EQ(-1, quivarel::set_trust_anchors_pem("", 0));
  Response resp;
  EXPECT_EQ(0, get(server, resp)) << last_error();
}

// A wait without progress ends at the step's limit; a peer that keeps
// making a little progress ends at the limit of the whole exchange.
TEST_F(HttpsClientTest, SlowPeersRunIntoTheLimits) {
  const struct {
    Misbehaviour mode;
    int io_timeout_ms, deadline_ms;  // 0: the default
    const char *message;
  } cases[] = {
      {Misbehaviour::kSilentBeforeHandshake, 150, 0, "TLS handshake with 127.0.0.1 timed out"},
      {Misbehaviour::kNeverAnswer, 150, 0, "TLS read from 127.0.0.1 timed out"},
      {Misbehaviour::kSilentBeforeHandshake, 0, 200, "127.0.0.1: no complete response within 200 ms"},
      {Misbehaviour::kNeverAnswer, 0, 300, "127.0.0.1: no complete response within 300 ms"},
      {Misbehaviour::kTrickleAnswer, 0, 300, "127.0.0.1: no complete response within 300 ms"},
      {Misbehaviour::kTrickleAnswer, 0, 1000, "127.0.0.1: no complete response within 1 s"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    quivarel::set_io_timeout_ms(c.io_timeout_ms);
    quivarel::set_exchange_deadline_ms(c.deadline_ms);
    TlsTestServer server([](const std::string &) { return http_answer(200, std::string(4000, 'x')); });
    ASSERT_TRUE(server.ok()) << server.error();
    server.set_misbehaviour(c.mode);
    Response resp;
    EXPECT_EQ(-1, get(server, resp, 1));
    EXPECT_EQ(c.message, last_error());
    EXPECT_TRUE(resp.all_zero());
  }
}

// A listener on the loopback address of family (127.0.0.1 or ::1) whose
// accept queue is full, so a connection to it hangs in connect: backlog 0
// takes one connection, made here and never accepted, and drops every later
// attempt's SYN. Port 0 takes a free one.
class FullListener {
 public:
  explicit FullListener(int family = AF_INET, uint16_t port = 0) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      a6->sin6_port = htons(port);
      len = sizeof *a6;
    } else {
      auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a4->sin_port = htons(port);
      len = sizeof *a4;
    }
    auto *addr = reinterpret_cast<sockaddr *>(&ss);
    fd_ = ::socket(family, SOCK_STREAM, 0);
    filler_ = ::socket(family, SOCK_STREAM, 0);
    int one = 1;  // ::1 alone, so that 127.0.0.1 may have the same port
    ok_ = fd_ >= 0 && filler_ >= 0 &&
          (family != AF_INET6 || ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0) &&
          ::bind(fd_, addr, len) == 0 && ::listen(fd_, 0) == 0 && ::getsockname(fd_, addr, &len) == 0 &&
          ::connect(filler_, addr, len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  }
  ~FullListener() {
    for (int fd : {fd_, filler_})
      if (fd >= 0) ::close(fd);
  }
  FullListener(const FullListener &) = delete;
  FullListener &operator=(const FullListener &) = delete;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1, filler_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// acme_cancel, from another thread, ends a request waiting on a silent peer
// at any step, long before the 30 s a step may wait without progress; the
// bound only catches a hang. A cancel in force ends the next request at its
// first wait, and once lifted, requests go through as before.
TEST_F(HttpsClientTest, CancelEndsEveryWait) {
  const struct {
    const char *name;
    Misbehaviour mode;  // kNone: the peer never accepts the connection
    bool reaches_server;
  } cases[] = {
      {"connect never accepted", Misbehaviour::kNone, false},
      {"TCP accepted, TLS never spoken", Misbehaviour::kSilentBeforeHandshake, true},
      {"request read, never answered", Misbehaviour::kNeverAnswer, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server([](const std::string &) { return http_answer(200, "ok"); });
    ASSERT_TRUE(server.ok()) << server.error();
    server.set_misbehaviour(c.mode);
    FullListener full;
    ASSERT_TRUE(full.ok());
    const std::string url = (c.reaches_server ? server.base_url() : full.base_url()) + "/";
    std::thread canceller([&] {
      // Once the request waits where it should: the server has its
      // connection (its request, for the last case), or a moment has passed.
      auto waiting = [&] {
        if (!c.reaches_server) return false;
        return c.mode == Misbehaviour::kNeverAnswer ? !server.requests().empty() : server.connections() > 0;
      };
      for (int i = 0; i < (c.reaches_server ? 500 : 10) && !waiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      acme_cancel();
    });
    Response resp;
    const int rc = quivarel::https_request("GET", url.c_str(), nullptr, nullptr, 1, &resp.r);
    canceller.join();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("cancelled while waiting for 127.0.0.1", last_error());
    EXPECT_TRUE(resp.all_zero());
    if (c.mode == Misbehaviour::kNeverAnswer) {
      EXPECT_EQ(1u, server.requests().size());
    }

    // Still in force: the next request ends at its first wait.
    server.set_misbehaviour(Misbehaviour::kNone);
    Response again;
    EXPECT_EQ(-1, get(server, again, 1));
    EXPECT_EQ("cancelled while waiting for 127.0.0.1", last_error());
    quivarel::clear_cancel();
    Response after;
    EXPECT_EQ(0, get(server, after, 1)) << last_error();
    EXPECT_EQ("ok", after.body());
  }
}

TEST_F(HttpsClientTest, EndlessAnswerStopsAtTheSizeCap) {
  TlsTestServer server([](const std::string &) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_misbehaviour(Misbehaviour::kEndlessAnswer);
  Response resp;
  EXPECT_EQ(-1, get(server, resp, 1));
  EXPECT_EQ("response from 127.0.0.1 is larger than " + std::to_string(quivarel::kMaxResponseBytes) + " bytes",
            last_error());
  EXPECT_TRUE(resp.all_zero());
}

// A connection dropped before the announced body is complete fails; only
// an answer that announces neither a length nor chunking ends with the stream.
TEST_F(HttpsClientTest, ConnectionDroppedMidBody) {
  const struct {
    const char *name;
    std::string answer;
    std::size_t dropped;  // bytes left unsent
    std::string outcome;  // the body when the call succeeds, else the message
    int rc;
  } cases[] = {
      {"length", http_answer(200, "0123456789abcdef"), 6,
       "127.0.0.1: body cut short: 10 of 16 bytes", -1},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 5,
       "127.0.0.1: body cut short: last chunk missing after 10 bytes", -1},
      {"neither", "HTTP/1.1 200 OK\r\n\r\n0123456789abcdef", 6, "0123456789", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server([&c](const std::string &) { return c.answer; });
    ASSERT_TRUE(server.ok()) << server.error();
    server.set_misbehaviour(Misbehaviour::kCloseMidAnswer, c.answer.size() - c.dropped);
    Response resp;
    ASSERT_EQ(c.rc, get(server, resp, 1)) << last_error();
    if (c.rc == 0) {
      EXPECT_EQ(200, resp.r.status);
      EXPECT_EQ(c.outcome, resp.body());
    } else {
      EXPECT_EQ(c.outcome, last_error());
      EXPECT_TRUE(resp.all_zero());
    }
  }
}

// A server that ignores "Connection: close" and keeps the connection open:
// an answer whose head says where it ends is complete without the close.
TEST_F(HttpsClientTest, CompleteAnswersNeedNoClose) {
  const struct {
    const char *method;
    std::string answer;
    std::string body;
  } cases[] = {
      {"GET", http_answer(200, "0123456789abcdef"), "0123456789abcdef"},
      {"GET", http_answer(200, ""), ""},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 3297\r\n\r\n", ""},
  };
  // A wait for the close would run into this limit instead.
  quivarel::set_io_timeout_ms(5000);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    TlsTestServer server([&c](const std::string &) { return c.answer; });
    ASSERT_TRUE(server.ok()) << server.error();
    server.set_misbehaviour(Misbehaviour::kKeepOpen);
    Response resp;
    ASSERT_EQ(0, quivarel::https_request(c.method, server.base_url().c_str(), nullptr, nullptr, 1, &resp.r))
        << last_error();
    EXPECT_EQ(c.body, resp.body());
  }
}

// Later requests to the same host and port resume the session, so the
// chain is verified once; the request bytes are the same either way.
TEST_F(HttpsClientTest, LaterRequestsResumeTheSession) {
  g_persist = Persist::kReuse;
  for (const auto &c : kResumptionCases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server([](const std::string &) { return http_answer(200, "ok"); }, resuming(c.tls_version, c.how));
    ASSERT_TRUE(server.ok()) << server.error();
    trust(server);
    const uint64_t verified = quivarel::verified_chains();
    for (int i = 0; i < 4; ++i) fetch(server);
    EXPECT_EQ(Handshakes(1, 3), handshakes(server));
    EXPECT_EQ(1u, quivarel::verified_chains() - verified);
    const auto sent = server.requests();
    ASSERT_EQ(4u, sent.size());
    for (const auto &r : sent) EXPECT_EQ(sent[0], r);
  }
  // A server that keeps no sessions gets a full handshake every time.
  TlsTestServer plain([](const std::string &) { return http_answer(200, "ok"); });
  ASSERT_TRUE(plain.ok()) << plain.error();
  trust(plain);
  for (int i = 0; i < 3; ++i) fetch(plain);
  EXPECT_EQ(Handshakes(3, 0), handshakes(plain));
}

// A resumed handshake skips the certificate, so a session must never stand
// in for a check it was not made with: another port, another host name on
// the same port, other anchors, or verification after an insecure request.
TEST_F(HttpsClientTest, SessionsAreNeverResumedForAnotherPeerOrCheck) {
  g_persist = Persist::kReuse;
  for (int tls_version : {13, 12}) {
    SCOPED_TRACE(tls_version);
    auto answer = [](const std::string &) { return http_answer(200, "ok"); };
    TlsTestServer a(answer, resuming(tls_version));
    TlsTestServer b(answer, resuming(tls_version));
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    trust(a);  // both servers show the same certificate
    fetch(a);
    fetch(b);
    fetch(a);
    fetch(b);
    EXPECT_EQ(Handshakes(1, 1), handshakes(a));
    EXPECT_EQ(Handshakes(1, 1), handshakes(b));

    // The same anchors parsed again count as a change.
    trust(a);
    fetch(a);
    EXPECT_EQ(Handshakes(2, 1), handshakes(a));
    // Anchors that do not cover the server fail, although a session from
    // the old anchors would have resumed.
    ASSERT_EQ(0, quivarel::set_trust_anchors_pem(qvtest::test_pki(qvtest::KeyType::kEcP256, true).ca_cert.data(),
                                                 qvtest::test_pki(qvtest::KeyType::kEcP256, true).ca_cert.size()));
    Response refused;
    EXPECT_EQ(-1, get(a, refused));
    EXPECT_EQ(0u, last_error().rfind("TLS handshake with 127.0.0.1 failed: ", 0)) << last_error();
    EXPECT_EQ(Handshakes(2, 1), handshakes(a));

    // Insecure, then verified against the built-in roots: the server's
    // certificate is not covered, and no session carries over.
    fetch(a, 1);
    fetch(a, 1);
    EXPECT_EQ(Handshakes(3, 2), handshakes(a));
    quivarel::use_builtin_roots();
    EXPECT_EQ(-1, get(a, refused));
    EXPECT_EQ(0u, last_error().rfind("TLS handshake with 127.0.0.1 failed: ", 0)) << last_error();
    // And back: the insecure session went with the change of the flag.
    fetch(a, 1);
    EXPECT_EQ(Handshakes(4, 2), handshakes(a));
  }
}

// The certificate names localhost only: a session made for localhost must
// not let 127.0.0.1 through on the same port, and the failure there leaves
// localhost's session alone.
TEST_F(HttpsClientTest, ResumedSessionsKeepTheHostNameCheck) {
  g_persist = Persist::kReuse;
  for (int tls_version : {13, 12}) {
    SCOPED_TRACE(tls_version);
    TlsTestServer::Options o = resuming(tls_version);
    o.ip_in_certificate = false;
    TlsTestServer server([](const std::string &) { return http_answer(200, "ok"); }, o);
    ASSERT_TRUE(server.ok()) << server.error();
    trust(server);
    const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/";
    fetch(by_name);
    fetch(by_name);
    EXPECT_EQ(Handshakes(1, 1), handshakes(server));
    Response resp;
    EXPECT_EQ(-1, get(server, resp));
    EXPECT_EQ(0u, last_error().rfind("TLS handshake with 127.0.0.1 failed: ", 0)) << last_error();
    fetch(by_name);
    EXPECT_EQ(Handshakes(1, 2), handshakes(server));
  }
}

// A failed handshake or exchange leaves no session for its host: the next
// request makes a full handshake.
TEST_F(HttpsClientTest, FailuresDropTheSession) {
  g_persist = Persist::kReuse;
  const struct {
    const char *name;
    Misbehaviour fault;
    bool handshake_completes;
  } faults[] = {
      {"handshake times out", Misbehaviour::kSilentBeforeHandshake, false},
      {"closed after the handshake", Misbehaviour::kCloseAfterHandshake, true},
      {"closed mid body", Misbehaviour::kCloseMidBody, true},
  };
  quivarel::set_io_timeout_ms(300);
  for (const auto &c : kResumptionCases) {
    for (const auto &f : faults) {
      SCOPED_TRACE(std::string(c.name) + ", " + f.name);
      TlsTestServer server([](const std::string &) { return http_answer(200, "0123456789"); },
                           resuming(c.tls_version, c.how));
      ASSERT_TRUE(server.ok()) << server.error();
      trust(server);
      fetch(server);
      server.set_misbehaviour(f.fault);
      Response resp;
      EXPECT_EQ(-1, get(server, resp));
      server.set_misbehaviour(Misbehaviour::kNone);
      // The failed request offered the session; the server took it if the
      // handshake got that far.
      EXPECT_EQ(Handshakes(1, f.handshake_completes ? 1 : 0), handshakes(server));
      fetch(server);
      fetch(server);
      EXPECT_EQ(Handshakes(2, f.handshake_completes ? 2 : 1), handshakes(server));
    }
  }
}

// A kept connection that the server drops after it has acted on a request
// is reopened only for a request that reads: one that may change state is
// a failure saying so, and the server has acted once. A connection the
// server closed with its last answer is not taken, so the next request,
// whatever it is, goes once over a new connection.
TEST_F(HttpsClientTest, KeptConnectionsNeverCarryAStateChangeTwice) {
  using quivarel::Effect;
  const struct {
    const char *name;
    const char *method;
    Effect effect;
    bool sent_again;
  } cases[] = {
      {"GET", "GET", Effect::kByMethod, true},
      {"POST that only reads", "POST", Effect::kReadsOnly, true},
      {"POST", "POST", Effect::kByMethod, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer::Options o;
    o.requests_per_connection = 0;
    auto carried_out = std::make_shared<int>(0);
    TlsTestServer server(
        [carried_out](const std::string &raw) {
          if (raw.find(" /do ") != std::string::npos) ++*carried_out;
          return http_answer(200, "done");
        },
        o);
    ASSERT_TRUE(server.ok()) << server.error();
    auto drops = std::make_shared<int>(1);
    server.set_fault_picker([drops](const std::string &raw) {
      if (raw.find(" /do ") == std::string::npos || *drops == 0) return Misbehaviour::kNone;
      --*drops;
      return Misbehaviour::kDropAnswer;
    });
    const std::string url = server.base_url() + "/do";
    for (int round = 0; round < 2; ++round) {
      // The first round finds its kept connection dropped, the second none.
      Response first, resp;
      ASSERT_EQ(0, quivarel::https_request("GET", (server.base_url() + "/").c_str(), nullptr, nullptr, 1, &first.r,
                                           nullptr, Persist::kReuse))
          << last_error();
      *carried_out = 0;
      const std::size_t c0 = server.connections();
      quivarel::ResponseExtras extras;
      const int rc = quivarel::https_request(c.method, url.c_str(), "text/plain", c.method[0] == 'P' ? "x" : nullptr,
                                             1, &resp.r, &extras, Persist::kReuse, c.effect);
      if (round == 0 && !c.sent_again) {
        EXPECT_EQ(-1, rc);
        EXPECT_EQ("no answer from 127.0.0.1 to POST " + url +
                      "; it may have been carried out: the connection was closed",
                  last_error());
        EXPECT_TRUE(extras.unanswered);
        EXPECT_TRUE(resp.all_zero());
        EXPECT_EQ(0u, server.connections() - c0);
      } else {
        ASSERT_EQ(0, rc) << last_error();
        EXPECT_EQ("done", resp.body());
        EXPECT_FALSE(extras.unanswered);
        EXPECT_EQ(round == 0 ? 1u : 0u, server.connections() - c0);
      }
      EXPECT_EQ(round == 0 && c.sent_again ? 2 : 1, *carried_out);
    }
    quivarel::forget_tls_sessions();
  }

  // The server closes every connection after its answer, without saying so.
  TlsTestServer::Options o;
  o.requests_per_connection = 1;
  auto carried_out = std::make_shared<int>(0);
  TlsTestServer server(
      [carried_out](const std::string &) {
        ++*carried_out;
        return http_answer(200, "done");
      },
      o);
  ASSERT_TRUE(server.ok()) << server.error();
  for (int i = 0; i < 3; ++i) {
    Response resp;
    ASSERT_EQ(0, quivarel::https_request("POST", (server.base_url() + "/do").c_str(), "text/plain", "x", 1, &resp.r,
                                         nullptr, Persist::kReuse))
        << last_error();
  }
  EXPECT_EQ(3, *carried_out);
  EXPECT_EQ(3u, server.connections());
}

// Bytes after a whole answer, on a connection the server keeps, close it:
// the next request goes over a new connection and gets its own answer,
// never the stray bytes. They may come in the answer's own read, in its
// record past a read that ended exactly with the answer, in a record of
// their own, or after the head of an answer to HEAD, which has no body.
TEST_F(HttpsClientTest, BytesAfterAnAnswerCloseTheConnection) {
  const std::string forged = http_answer(200, "forged", "Location: https://elsewhere.test/\r\n");
  // An answer of exactly one read piece (4096 bytes).
  std::string filler(4000, 'a');
  filler.resize(filler.size() + 4096 - http_answer(200, filler).size(), 'a');
  const std::string piece = http_answer(200, filler);
  ASSERT_EQ(4096u, piece.size());
  const struct {
    const char *name;
    const char *method;
    std::string answer;
    Misbehaviour mode;
    std::string body;
  } cases[] = {
      {"in the same read", "GET", http_answer(200, "real") + forged, Misbehaviour::kNone, "real"},
      {"after the last chunk", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nreal\r\n0\r\n\r\n" + forged, Misbehaviour::kNone,
       "real"},
      {"in the same record", "GET", piece + forged, Misbehaviour::kNone, filler},
      {"in a record of their own", "GET", http_answer(200, "real"), Misbehaviour::kStrayAfterAnswer, "real"},
      {"after an answer to HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged", Misbehaviour::kNone,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer::Options o;
    o.requests_per_connection = 0;
    const std::string answer = c.answer;
    TlsTestServer server([answer](const std::string &) { return answer; }, o);
    ASSERT_TRUE(server.ok()) << server.error();
    server.set_stray_text(forged);
    server.set_misbehaviour(c.mode);
    for (int i = 0; i < 3; ++i) {
      Response resp;
      ASSERT_EQ(0, quivarel::https_request(c.method, (server.base_url() + "/").c_str(), nullptr, nullptr, 1, &resp.r,
                                           nullptr, Persist::kReuse))
          << last_error();
      EXPECT_EQ(c.body, resp.body());
      EXPECT_STREQ("", resp.r.location);
    }
    EXPECT_EQ(3u, server.connections());
    quivarel::forget_tls_sessions();
  }
}

// The addresses name resolves to for a TCP connection, in getaddrinfo's order.
std::vector<std::string> addresses_of(const char *name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (::getaddrinfo(name, "443", &hints, &list) != 0) return out;
  for (const addrinfo *a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void *where = a->ai_family == AF_INET6
                            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr)
                            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr);
    out.push_back(::inet_ntop(a->ai_family, where, text, sizeof text) ? text : "?");
  }
  ::freeaddrinfo(list);
  return out;
}

// Runs body in a child process with network and mount namespaces of its
// own: loopback up, nothing else reachable, and /etc/hosts naming only
// name, with addresses in this order. The result: 0 and "" when body
// returned "", 1 and body's failure message, or kSkipped and why when the
// namespaces cannot be made here or getaddrinfo gives another order.
constexpr int kSkipped = 77;
std::pair<int, std::string> run_with_hosts(const std::string &name, const std::vector<std::string> &addresses,
                                           const std::function<std::string()> &body) {
  std::string hosts;
  for (const std::string &a : addresses) hosts += a + " " + name + "\n";
  char path[] = "/tmp/qvacme-hosts-XXXXXX";
  const int tmp = ::mkstemp(path);
  if (tmp < 0 || ::write(tmp, hosts.data(), hosts.size()) != static_cast<ssize_t>(hosts.size())) {
    return {kSkipped, "no temporary hosts file"};
  }
  ::close(tmp);
  int out[2];
  if (::pipe(out) != 0) return {kSkipped, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    auto finish = [&](int code, const std::string &text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(code);
    };
    // Forked from a process that may have threads: only this one runs here,
    // so the user namespace (needed without root) can still be made.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const int flags = CLONE_NEWNS | CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0) finish(kSkipped, std::string("unshare: ") + std::strerror(errno));
    if (uid != 0) {
      auto put = [](const char *file, const std::string &text) {
        std::FILE *f = std::fopen(file, "w");
        const bool ok = f && std::fputs(text.c_str(), f) >= 0;
        return f && std::fclose(f) == 0 && ok;
      };
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        finish(kSkipped, "no user namespace map");
    }
    // "none" where the type is ignored, as mount(8) passes it.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(path, "/etc/hosts", "none", MS_BIND, nullptr) != 0)
      finish(kSkipped, std::string("mount of /etc/hosts: ") + std::strerror(errno));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) finish(kSkipped, "no loopback device");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) finish(kSkipped, "loopback cannot be brought up");
    ::close(s);
    const std::vector<std::string> order = addresses_of(name.c_str());
    if (order != addresses) {
      std::string got;
      for (const std::string &a : order) got += " " + a;
      finish(kSkipped, name + " resolves to" + got);
    }
    const std::string failure = body();
    finish(failure.empty() ? 0 : 1, failure);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  std::remove(path);
  if (!waited || !WIFEXITED(status)) return {1, "child process: " + text};
  return {WEXITSTATUS(status), text};
}

// A name that resolves to ::1 first and 127.0.0.1 second, where ::1 drops
// SYNs or refuses: the request reaches the live 127.0.0.1 over one
// connection, and two dead addresses end at the one limit of the connect
// step with its message, or at a cancel. The live cases keep the default step limit of
// 30 s, so a client that waited the limit out on ::1 before moving on
// would fail them.
TEST_F(HttpsClientTest, EveryAddressOfTheNameIsTried) {
  enum class V6 { kDead, kRefuses };
  enum class V4 { kLive, kDead };
  const struct {
    const char *name;
    V6 v6;
    V4 v4;
    int io_timeout_ms;  // 0: the default
    bool cancel;        // acme_cancel in force before the request
  } cases[] = {
      {"::1 drops SYNs, 127.0.0.1 answers", V6::kDead, V4::kLive, 0, false},
      {"::1 refuses, 127.0.0.1 answers", V6::kRefuses, V4::kLive, 0, false},
      {"both drop SYNs", V6::kDead, V4::kDead, 300, false},
      {"both drop SYNs, cancelled", V6::kDead, V4::kDead, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_with_hosts("localhost", {"::1", "127.0.0.1"}, [&]() -> std::string {
      quivarel::set_io_timeout_ms(c.io_timeout_ms);
      TlsTestServer server([](const std::string &) { return http_answer(200, "ok"); });
      if (!server.ok()) return "server: " + server.error();
      if (quivarel::set_trust_anchors_pem(server.ca_pem().data(), server.ca_pem().size()) != 0) return last_error();
      std::unique_ptr<FullListener> dead4;
      if (c.v4 == V4::kDead) {
        dead4 = std::make_unique<FullListener>(AF_INET);
        if (!dead4->ok()) return "no full listener on 127.0.0.1";
      }
      const uint16_t p = dead4 ? dead4->port() : server.port();
      std::unique_ptr<FullListener> dead6;
      if (c.v6 == V6::kDead) {
        dead6 = std::make_unique<FullListener>(AF_INET6, p);
        if (!dead6->ok()) return "no full listener on [::1]:" + std::to_string(p);
      }
      Response resp;
      const std::string url = "https://localhost:" + std::to_string(p) + "/";
      if (c.cancel) acme_cancel();
      const int rc = quivarel::https_request("GET", url.c_str(), nullptr, nullptr, 0, &resp.r);
      if (c.v4 == V4::kDead) {
        const std::string want =
            c.cancel ? "cancelled while waiting for localhost" : "connect localhost:" + std::to_string(p) + " timed out";
        if (rc != -1 || last_error() != want) return "wanted \"" + want + "\", got " + last_error();
        return "";
      }
      if (rc != 0) return "request failed: " + last_error();
      if (resp.r.status != 200 || resp.body() != "ok") return "wrong answer: " + resp.body();
      if (server.connections() != 1) return "connections: " + std::to_string(server.connections());
      return "";
    });
    if (result.first == kSkipped) GTEST_SKIP() << result.second;
    EXPECT_EQ(0, result.first) << result.second;
  }
}

}  // namespace
