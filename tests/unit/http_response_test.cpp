// Response parsing on received bytes, without a socket.
#include "http/http_response.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"

namespace {

struct HeaderCase {
  const char *name;
  const char *headers;
  const char *wanted;
  uint64_t width;
  const char *expected;
};

TEST(HeaderValue, LookupRules) {
  const HeaderCase cases[] = {
      {"exact name", "HTTP/1.1 200 OK\r\nReplay-Nonce: abc", "Replay-Nonce", 256, "abc"},
      {"any case, tab skipped", "HTTP/1.1 200 OK\r\nreplay-nonce:\tabc\r\nX: y", "Replay-Nonce", 256, "abc"},
      {"spaces and tabs skipped", "Location: \t \t/x", "Location", 512, "/x"},
      {"trailing white space kept", "Location: /x \t\r\nA: b", "Location", 512, "/x \t"},
      {"space before the colon", "Location : /x", "Location", 512, ""},
      {"longer name with the same start", "Location-Hint: /a\r\nLocation: /b", "Location", 512, "/b"},
      {"empty value passed over", "Location:\r\nLocation: /b", "Location", 512, "/b"},
      {"first match wins", "Location: /a\r\nLocation: /b", "Location", 512, "/a"},
      {"only white space is the value", "Location: \r\nLocation: /b", "Location", 512, ""},
      {"lone LF does not end a line", "Location: /a\nLocation: /b", "Location", 512, "/a\nLocation: /b"},
      {"name inside a value is no header", "X: Location: /a", "Location", 512, ""},
      {"absent", "HTTP/1.1 200 OK\r\nA: b", "Location", 512, ""},
      {"cut to width - 1", "Content-Type: application/json", "Content-Type", 5, "appl"},
      {"width 1 gives the empty text", "Content-Type: a", "Content-Type", 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> dst(c.width + 1, '#');
    quivarel::header_value(c.headers, c.wanted, dst.data(), c.width);
    EXPECT_STREQ(c.expected, dst.data());
    EXPECT_EQ('#', dst[c.width]) << "wrote past the width";
  }
  char dst[8] = "junk";
  quivarel::header_value(nullptr, "Location", dst, sizeof dst);
  EXPECT_STREQ("", dst);
}

// Runs the decoder on an exact-size copy so that a read past the end shows
// under the address sanitizer.
std::string decode(const std::string &chunked) {
  char *buf = static_cast<char *>(std::malloc(chunked.size() + 1));
  std::memcpy(buf, chunked.data(), chunked.size());
  buf[chunked.size()] = 'Z';  // the decoder must overwrite it with the final NUL
  std::size_t n = quivarel::chunked_decode(buf, chunked.size());
  std::string out(buf, n);
  EXPECT_EQ('\0', buf[n]);
  std::free(buf);
  return out;
}

TEST(ChunkedDecode, Cases) {
  const struct {
    const char *name;
    std::string in;
    std::string out;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"two chunks, hex size", "5\r\nhello\r\nB\r\n, world!!!!\r\n0\r\n\r\n", "hello, world!!!!"},
      {"extension after the size", "5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
      {"trailer dropped", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", "abc"},
      {"last chunk cut off", "5\r\nhello\r\na\r\nwor", "hellowor"},
      {"size beyond the whole body", "ffffffff\r\nabc", "abc"},
      {"no line feed", "5", ""},
      {"empty", "", ""},
      {"binary data with CR LF inside", std::string("4\r\n\r\n\0\n\r\n0\r\n\r\n", 14), std::string("\r\n\0\n", 4)},
      {"no terminating chunk", "2\r\nab\r\n2\r\ncd", "abcd"},
      {"size with 0x prefix", "0x3\r\nabc\r\n0\r\n\r\n", "abc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, decode(c.in));
  }
}

struct Parsed {
  acme_http_response r;
  int rc;
  Parsed(const std::string &raw, const char *host = "ca.test") {
    std::memset(&r, 0x5a, sizeof r);
    rc = quivarel::parse_http_response(raw.data(), raw.size(), host, &r);
  }
  ~Parsed() {
    if (rc == 0) std::free(r.body);
  }
  std::string body() const { return std::string(r.body, r.body_len); }
};

TEST(ParseHttpResponse, StatusHeadersAndBody) {
  const std::string nonce(300, 'n');
  Parsed p("HTTP/1.1 201 Created\r\nReplay-Nonce: " + nonce +
           "\r\nLocation: https://ca.test/order/1\r\nContent-Type: application/json\r\n"
           "Content-Length: 3\r\n\r\n{}\nmore than Content-Length");
  ASSERT_EQ(0, p.rc);
  EXPECT_EQ(201, p.r.status);
  EXPECT_EQ(nonce.substr(0, 255), p.r.nonce);
  EXPECT_STREQ("https://ca.test/order/1", p.r.location);
  EXPECT_STREQ("application/json", p.r.content_type);
  EXPECT_EQ("{}\nmore than Content-Length", p.body());  // the end of the data ends the body
  EXPECT_EQ('\0', p.r.body[p.r.body_len]);
}

TEST(ParseHttpResponse, StatusIsTheNumberAtByteNine) {
  const struct {
    std::string raw;
    int32_t status;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", 404},
      {"XXXXXXXXX200\r\n\r\n", 200},           // the first nine bytes are not examined
      {"HTTP/1.1   503x\r\n\r\n", 503},        // leading blanks skipped, stops at a non-digit
      {"HTTP/1.1 abc\r\n\r\n", 0},
      {"HTTP/1.1 \r\n\r\n200 body", 0},        // never runs past the head
      {"HTTP/1.1\r\n\r\n", 0},                 // 12 bytes: just enough
      {"\r\n\r\nbody 77 x", 77},               // head ends before byte 9: read in the body
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    Parsed p(c.raw);
    ASSERT_EQ(0, p.rc) << quivarel::g_err;
    EXPECT_EQ(c.status, p.r.status);
  }
}

TEST(ParseHttpResponse, BodyKeepsNulBytesAndHeadEndsAtTheFirstBlankLine) {
  Parsed p(std::string("HTTP/1.1 200 OK\r\n\r\na\0b\r\n\r\nc", 27));
  ASSERT_EQ(0, p.rc);
  EXPECT_EQ(std::string("a\0b\r\n\r\nc", 8), p.body());
  EXPECT_EQ(8u, p.r.body_len);
}

TEST(ParseHttpResponse, MalformedLeavesTheRecordZeroed) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\nContent-Length: 0\n\n",  // LF alone
      "HTTP/1.\r\n\r\n",                         // 11 bytes
      std::string("HTTP/1.1 200 OK\0\r\n\r\n", 21),  // blank line only after a NUL
      "HTTP/1.1 200 OK\r\nA: b\r\n",
      "",
  };
  for (const auto &raw : cases) {
    SCOPED_TRACE(raw);
    Parsed p(raw, "ca.test");
    EXPECT_EQ(-1, p.rc);
    EXPECT_STREQ("malformed HTTP response from ca.test", quivarel::g_err);
    acme_http_response zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&zero, &p.r, sizeof zero));
  }
}

TEST(ParseHttpResponse, ChunkedOnlyWhenTransferEncodingSaysSo) {
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  const struct {
    const char *header;
    const char *expected;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "hello"},
      {"transfer-encoding: gzip, chunked\r\n", "hello"},
      {"Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},  // the search is case-sensitive
      {"", "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    Parsed p(std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\n" + body);
    ASSERT_EQ(0, p.rc);
    EXPECT_EQ(c.expected, p.body());
    EXPECT_EQ(std::strlen(c.expected), p.r.body_len);
  }
}

}  // namespace
