// SPDX-License-Identifier: Apache-2.0
// URL split and request text, without a socket.
#include "http/http_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/error.h"

namespace {

TEST(ParseHttpsUrl, HostPortAndPath) {
  const std::string host255(255, 'h');
  const struct {
    std::string url;
    std::string host, port, path;
    bool port_given;
  } cases[] = {
      {"https://ca.test:8443/dir", "ca.test", "8443", "/dir", true},
      {"https://ca.test", "ca.test", "443", "/", false},
      {"https://ca.test/a/b?x=1", "ca.test", "443", "/a/b?x=1", false},
      {"https://ca.test/a:b", "ca.test", "443", "/a:b", false},  // a colon in the path is no port
      {"https://ca.test:123456789/x", "ca.test", "1234567", "/x", true},
      {"https://ca.test:", "ca.test", "", "/", true},
      {"https://ca.test:abc", "ca.test", "abc", "/", true},  // not validated here
      {"https:///x", "", "443", "/x", false},
      {"https://" + host255 + "/", host255, "443", "/", false},
      {"https://ca.test/" + std::string(600, 'p'), "ca.test", "443", "/" + std::string(510, 'p'), false},
      {"https://ca.test/!~\xc3\xa9", "ca.test", "443", "/!~\xc3\xa9", false},  // next to the refused bytes
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    quivarel::HttpsUrl u;
    ASSERT_EQ(0, quivarel::parse_https_url(c.url.c_str(), &u)) << quivarel::g_err;
    EXPECT_EQ(c.host, u.host);
    EXPECT_EQ(c.port, u.port);
    EXPECT_EQ(c.path, u.path);
    EXPECT_EQ(c.port_given, u.port_given);
  }
}

TEST(ParseHttpsUrl, Refusals) {
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"http://ca.test/", "only https URLs supported: http://ca.test/"},
      {"Https://ca.test/", "only https URLs supported: Https://ca.test/"},
      {"https:/ca.test", "only https URLs supported: https:/ca.test"},
      {"https://" + std::string(256, 'h'), "host too long"},
      {"https://" + std::string(256, 'h') + ":443/", "host too long"},
      // Bytes that would reshape the request line; the message shows the
      // URL only up to the byte, so it stays one line.
      {"https://127.0.0.1:4443/authz/0\r\nX-Injected: yes\r\n",
       "URL has byte 0x0d at offset 30: https://127.0.0.1:4443/authz/0"},
      {"https://ca.test/a\nb", "URL has byte 0x0a at offset 17: https://ca.test/a"},
      {"https://ca.test/a b", "URL has byte 0x20 at offset 17: https://ca.test/a"},
      {"https://ca\t.test/", "URL has byte 0x09 at offset 10: https://ca"},
      {"https://ca.test/\x7f", "URL has byte 0x7f at offset 16: https://ca.test/"},
      {"\x01https://ca.test/", "URL has byte 0x01 at offset 0: "},
      {"http://ca.test/\r\n", "URL has byte 0x0d at offset 15: http://ca.test/"},  // checked first
      {"https://" + std::string(2000, 'h') + "\r",  // cut with the error text
       ("URL has byte 0x0d at offset 2008: https://" + std::string(2000, 'h')).substr(0, 1023)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    quivarel::HttpsUrl u;
    EXPECT_EQ(-1, quivarel::parse_https_url(c.url.c_str(), &u));
    EXPECT_EQ(c.message, quivarel::g_err);
  }
}

TEST(FormatRequest, ExactText) {
  const std::string fixed = "User-Agent: quivarel-acme/1.0\r\nAccept: */*\r\nConnection: close\r\n";
  const std::string long_type(3000, 't');
  const struct {
    const char *name;
    const char *url;
    const char *method;
    const char *type;
    const char *body;
    std::string expected;
  } cases[] = {
      {"get, default port", "https://ca.test/dir", "GET", nullptr, nullptr,
       "GET /dir HTTP/1.1\r\nHost: ca.test\r\n" + fixed + "\r\n"},
      {"head, given port", "https://ca.test:14000/nonce", "HEAD", nullptr, nullptr,
       "HEAD /nonce HTTP/1.1\r\nHost: ca.test:14000\r\n" + fixed + "\r\n"},
      {"explicit 443 is sent", "https://ca.test:443", "GET", nullptr, nullptr,
       "GET / HTTP/1.1\r\nHost: ca.test:443\r\n" + fixed + "\r\n"},
      {"type without body dropped", "https://ca.test/", "GET", "text/plain", nullptr,
       "GET / HTTP/1.1\r\nHost: ca.test\r\n" + fixed + "\r\n"},
      {"post, default type", "https://ca.test/new", "POST", nullptr, "{\"x\":1}",
       "POST /new HTTP/1.1\r\nHost: ca.test\r\n" + fixed +
           "Content-Type: application/jose+json\r\nContent-Length: 7\r\n\r\n{\"x\":1}"},
      {"post, empty body", "https://ca.test/new", "POST", "text/plain", "",
       "POST /new HTTP/1.1\r\nHost: ca.test\r\n" + fixed + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
      {"long type kept whole", "https://ca.test/", "PUT", long_type.c_str(), "b",
       "PUT / HTTP/1.1\r\nHost: ca.test\r\n" + fixed + "Content-Type: " + long_type +
           "\r\nContent-Length: 1\r\n\r\nb"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    quivarel::HttpsUrl u;
    ASSERT_EQ(0, quivarel::parse_https_url(c.url, &u));
    std::size_t len = 0;
    char *text = quivarel::format_request(c.method, u, c.type, c.body, &len);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(c.expected, std::string(text, len));
    std::free(text);
  }
}

}  // namespace
