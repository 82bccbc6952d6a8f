// SPDX-License-Identifier: Apache-2.0
// Response parsing on received bytes, without a socket.
#include "http/http_response.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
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
std::string decode(const std::string &chunked, bool *complete) {
  char *buf = static_cast<char *>(std::malloc(chunked.size() + 1));
  std::memcpy(buf, chunked.data(), chunked.size());
  buf[chunked.size()] = 'Z';  // the decoder must overwrite it with the final NUL
  quivarel::ChunkedBody decoded = quivarel::chunked_decode(buf, chunked.size());
  std::string out(buf, decoded.len);
  EXPECT_EQ('\0', buf[decoded.len]);
  std::free(buf);
  *complete = decoded.complete;
  return out;
}

TEST(ChunkedDecode, Cases) {
  const struct {
    const char *name;
    std::string in;
    std::string out;
    bool complete;  // the zero-size last chunk arrived
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"two chunks, hex size", "5\r\nhello\r\nB\r\n, world!!!!\r\n0\r\n\r\n", "hello, world!!!!", true},
      {"extension after the size", "5;name=value\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"trailer dropped", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", "abc", true},
      {"last chunk without the blank line after it", "3\r\nabc\r\n0\r\n", "abc", true},
      {"last chunk without its line feed", "3\r\nabc\r\n0", "abc", false},
      {"last chunk with an extension", "3\r\nabc\r\n0;x=y\r\n\r\n", "abc", true},
      // White space before a size may span lines; the 0 here has no line feed.
      {"last chunk after a blank line, unended", "3\r\nabc\r\n \n0", "abc", false},
      {"last chunk cut off", "5\r\nhello\r\na\r\nwor", "hellowor", false},
      {"size beyond the whole body", "ffffffff\r\nabc", "abc", false},
      {"size line without a digit", "zz\r\nabc\r\n0\r\n\r\n", "", false},
      {"no line feed", "5", "", false},
      {"empty", "", "", false},
      {"binary data with CR LF inside", std::string("4\r\n\r\n\0\n\r\n0\r\n\r\n", 14), std::string("\r\n\0\n", 4),
       true},
      {"no terminating chunk", "2\r\nab\r\n2\r\ncd", "abcd", false},
      {"size with 0x prefix", "0x3\r\nabc\r\n0\r\n\r\n", "abc", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool complete = !c.complete;
    EXPECT_EQ(c.out, decode(c.in, &complete));
    EXPECT_EQ(c.complete, complete);
  }
}

struct Parsed {
  acme_http_response r;
  int rc;
  Parsed(const std::string &raw, const char *host = "ca.test", const char *method = "GET") {
    std::memset(&r, 0x5a, sizeof r);
    rc = quivarel::parse_http_response(raw.data(), raw.size(), method, host, &r);
  }
  ~Parsed() {
    if (rc == 0) std::free(r.body);
  }
  std::string body() const { return std::string(r.body, r.body_len); }
  bool all_zero() const {
    acme_http_response zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&zero, &r, sizeof zero) == 0;
  }
};

// Where a chunked message ends on a connection that stays open; each input
// is given on an exact-size copy, so a read past its end shows under the
// address sanitizer. Every prefix of a complete message needs more.
TEST(ChunkedMessageEnd, Cases) {
  using quivarel::ChunkedEnd;
  const struct {
    const char *name;
    std::string in;
    ChunkedEnd::Kind kind;
    std::size_t end;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", ChunkedEnd::kEnd, 15},
      {"two chunks and an extension", "2;x=y\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", ChunkedEnd::kEnd, 24},
      {"trailer lines", "5\r\nhello\r\n0\r\nA: b\r\nC: d\r\n\r\n", ChunkedEnd::kEnd, 27},
      {"bytes after the end", "0\r\n\r\nHTTP/1.1", ChunkedEnd::kEnd, 5},
      {"bare line feeds", "5\nhello\r\n0\n\n", ChunkedEnd::kEnd, 12},
      {"empty", "", ChunkedEnd::kMore, 0},
      {"size larger than what came", "ff\r\nhello", ChunkedEnd::kMore, 0},
      {"no hexadecimal size", "zz\r\nhello\r\n", ChunkedEnd::kBroken, 0},
      {"chunk not followed by CR LF", "5\r\nhelloXX0\r\n\r\n", ChunkedEnd::kBroken, 0},
  };
  for (const auto &c : cases) {
    std::unique_ptr<char[]> copy(new char[c.in.size() + 1]);
    std::memcpy(copy.get(), c.in.data(), c.in.size());
    const ChunkedEnd got = quivarel::chunked_message_end(copy.get(), c.in.size());
    EXPECT_EQ(got.kind, c.kind) << c.name;
    if (c.kind == ChunkedEnd::kEnd) {
      EXPECT_EQ(got.end, c.end) << c.name;
      for (std::size_t n = 0; n < c.end; n++) {
        std::unique_ptr<char[]> prefix(new char[n + 1]);
        std::memcpy(prefix.get(), c.in.data(), n);
        EXPECT_EQ(quivarel::chunked_message_end(prefix.get(), n).kind, ChunkedEnd::kMore) << c.name << " cut at " << n;
      }
    }
  }
}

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
  EXPECT_EQ("{}\n", p.body());  // bytes past the announced length are dropped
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
      {"HTTP/1.1 100 Continue\r\n\r\n", 100},  // the range's ends
      {"HTTP/1.1 999 X\r\n\r\n", 999},
      {"HTTP/1.1 0000000000201 X\r\n\r\n", 201},
      {"\r\n\r\nbody 177 x", 177},             // head ends before byte 9: read in the body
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
      // A status outside 100..999, also one that would wrap round in 32 bits.
      "HTTP/1.1 99999999999 OK\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/1.1 4294967496 OK\r\n\r\n",
      "HTTP/1.1 99999999999999999999999 OK\r\n\r\n",
      "HTTP/1.1 1000 OK\r\n\r\n",
      "HTTP/1.1 99 OK\r\n\r\n",
      "HTTP/1.1 -200 OK\r\n\r\n",
      "HTTP/1.1 abc\r\n\r\n",
      "HTTP/1.1 \r\n\r\n200 body",  // never runs past the head
      "HTTP/1.1\r\n\r\n",          // 12 bytes, but no status
      "\r\n\r\nbody 77 x",          // head ends before byte 9: read in the body
  };
  for (const auto &raw : cases) {
    SCOPED_TRACE(raw);
    Parsed p(raw, "ca.test");
    EXPECT_EQ(-1, p.rc);
    EXPECT_STREQ("malformed HTTP response from ca.test", quivarel::g_err);
    EXPECT_TRUE(p.all_zero());
  }
}

TEST(ParseHttpResponse, BodyEndsWhereTheHeadSays) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string malformed = "malformed HTTP response from ca.test";
  const std::string hundred(100, 'c');
  const struct {
    const char *name;
    const char *method;
    std::string raw;
    std::string body_or_error;  // the body when rc is 0, else the message
    int rc;
  } cases[] = {
      {"length met", "GET", ok + "Content-Length: 5\r\n\r\nhello", "hello", 0},
      {"more than the length: the length", "GET", ok + "Content-Length: 3\r\n\r\nhello", "hel", 0},
      {"length 0", "GET", ok + "Content-Length: 0\r\n\r\n", "", 0},
      {"any case, blanks around", "GET", ok + "content-length:\t 5 \t\r\n\r\nhello", "hello", 0},
      {"same value twice", "GET", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "hello", 0},
      {"same value listed", "GET", ok + "Content-Length: 5, 5\r\n\r\nhello", "hello", 0},
      {"fewer than the length", "GET", ok + "Content-Length: 3297\r\n\r\n" + hundred,
       "ca.test: body cut short: 100 of 3297 bytes", -1},
      {"no body byte of the length", "GET", ok + "Content-Length: 1\r\n\r\n",
       "ca.test: body cut short: 0 of 1 bytes", -1},
      {"an error status is cut short too", "GET", "HTTP/1.1 500 X\r\nContent-Length: 9\r\n\r\n{",
       "ca.test: body cut short: 1 of 9 bytes", -1},
      {"two lengths", "GET", ok + "Content-Length: 5\r\nContent-Length: 4\r\n\r\nhello", malformed, -1},
      {"two lengths listed", "GET", ok + "Content-Length: 5,4\r\n\r\nhello", malformed, -1},
      {"empty list item", "GET", ok + "Content-Length: 5,\r\n\r\nhello", malformed, -1},
      {"digits then text", "GET", ok + "Content-Length: 5x\r\n\r\nhello", malformed, -1},
      {"sign", "GET", ok + "Content-Length: +5\r\n\r\nhello", malformed, -1},
      {"hex", "GET", ok + "Content-Length: 0x5\r\n\r\nhello", malformed, -1},
      {"only blanks", "GET", ok + "Content-Length:  \r\n\r\nhello", malformed, -1},
      {"beyond 64 bits", "GET", ok + "Content-Length: 18446744073709551616\r\n\r\nhello", malformed, -1},
      {"chunked overrides the length", "GET",
       ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", 0},
      {"chunked without its last chunk", "GET", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "ca.test: body cut short: last chunk missing after 10 bytes", -1},
      {"neither: the end of the data", "GET", ok + "\r\nhello", "hello", 0},
      {"HEAD with a length", "HEAD", ok + "Replay-Nonce: n\r\nContent-Length: 3297\r\n\r\n", "", 0},
      {"HEAD with chunking", "HEAD", ok + "Transfer-Encoding: chunked\r\n\r\n", "", 0},
      {"head is no HEAD", "head", ok + "Content-Length: 3297\r\n\r\n",
       "ca.test: body cut short: 0 of 3297 bytes", -1},
      {"204 with a length", "POST", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "", 0},
      {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "", 0},
      {"1xx with a length", "GET", "HTTP/1.1 103 Early Hints\r\nContent-Length: 10\r\n\r\n", "", 0},
      {"no method", nullptr, ok + "Content-Length: 5\r\n\r\nhello", "hello", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(c.raw, "ca.test", c.method);
    ASSERT_EQ(c.rc, p.rc) << quivarel::g_err;
    if (c.rc == 0) {
      EXPECT_EQ(c.body_or_error, p.body());
      EXPECT_EQ('\0', p.r.body[p.r.body_len]);
    } else {
      EXPECT_EQ(c.body_or_error, quivarel::g_err);
      EXPECT_TRUE(p.all_zero());
    }
  }
}

// Every prefix of a framed answer that lacks part of its body fails; from
// the last framing byte on, it is whole.
TEST(ParseHttpResponse, EveryPrefixShortOfTheFramedBodyFails) {
  const struct {
    std::string raw;
    std::size_t whole;  // the shortest prefix that parses
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 43},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 60},
  };
  for (const auto &c : cases) {
    for (std::size_t n = 0; n <= c.raw.size(); ++n) {
      SCOPED_TRACE(c.raw.substr(0, n));
      Parsed p(c.raw.substr(0, n));
      EXPECT_EQ(n < c.whole ? -1 : 0, p.rc);
      if (p.rc == 0) {
        EXPECT_EQ("hello", p.body());
      }
    }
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

TEST(ParseHttpResponse, RetryAfterGoesToTheExtras) {
  const struct {
    std::string raw;
    const char *retry_after;
  } cases[] = {
      {"HTTP/1.1 429 Too Many\r\nRetry-After: 120\r\n\r\n{}", "120"},
      {"HTTP/1.1 503 X\r\nretry-after:\tSun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
       "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"HTTP/1.1 429 X\r\nRetry-After: " + std::string(100, '9') + "\r\n\r\n",
       "999999999999999999999999999999999999999999999999999999999999999"},  // cut to 63
      {"HTTP/1.1 429 X\r\n\r\nRetry-After: 5", ""},  // in the body: no header
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    acme_http_response r;
    quivarel::ResponseExtras x;
    std::memset(&x, '#', sizeof x);
    ASSERT_EQ(0, quivarel::parse_http_response(c.raw.data(), c.raw.size(), "GET", "ca.test", &r, &x));
    EXPECT_STREQ(c.retry_after, x.retry_after);
    std::free(r.body);
  }
  // A malformed or cut-short answer leaves the extras empty too.
  for (const std::string &raw :
       {std::string("junk"),
        std::string("HTTP/1.1 429 X\r\nRetry-After: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")}) {
    SCOPED_TRACE(raw);
    acme_http_response r;
    quivarel::ResponseExtras x;
    std::memset(&x, '#', sizeof x);
    EXPECT_EQ(-1, quivarel::parse_http_response(raw.data(), raw.size(), "GET", "ca.test", &r, &x));
    EXPECT_STREQ("", x.retry_after);
  }
}

}  // namespace
