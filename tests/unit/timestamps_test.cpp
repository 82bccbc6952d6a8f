// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/timestamps.h"

namespace {

using quivarel::parse_http_date;
using quivarel::parse_rfc3339;
using quivarel::retry_after_seconds;
using quivarel::Timestamp;

// 1994-11-06T08:49:37Z, the example date of HTTP.
constexpr int64_t kHttpExample = 784111777;

TEST(Timestamps, Rfc3339AcceptedForms) {
  struct Case {
    const char *text;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1994-11-06T08:49:37Z", kHttpExample, 0},
      {"1994-11-06t08:49:37z", kHttpExample, 0},
      {"1994-11-06 08:49:37Z", kHttpExample, 0},
      {"1994-11-06T09:49:37+01:00", kHttpExample, 0},
      {"1994-11-06T03:19:37-05:30", kHttpExample, 0},
      {"1994-11-06T08:49:37.5Z", kHttpExample, 500000000},
      {"1994-11-06T08:49:37.123456789Z", kHttpExample, 123456789},
      {"1994-11-06T08:49:37.1234567891234Z", kHttpExample, 123456789},  // extra digits ignored
      {"2000-02-29T00:00:00Z", 951782400, 0},                           // leap day of a 400-year
      {"2024-02-29T23:59:59Z", 1709251199, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2100-01-01T00:00:00Z", 4102444800, 0},
  };
  for (const Case &c : cases) {
    Timestamp t;
    ASSERT_TRUE(parse_rfc3339(c.text, &t)) << c.text;
    EXPECT_EQ(t.seconds, c.seconds) << c.text;
    EXPECT_EQ(t.nanos, c.nanos) << c.text;
  }
}

TEST(Timestamps, Rfc3339RefusedForms) {
  const char *bad[] = {
      "",
      "1994-11-06",
      "1994-11-06T08:49:37",        // no offset
      "1994-11-06T08:49Z",          // no seconds
      "1994-11-06T08:49:37.Z",      // empty fraction
      "1994-11-06T08:49:37+0100",   // offset without colon
      "1994-11-06T08:49:37Z ",      // trailing blank
      "1994-13-06T08:49:37Z",       // month 13
      "1994-00-06T08:49:37Z",
      "2023-02-29T00:00:00Z",       // not a leap year
      "1900-02-29T00:00:00Z",       // nor is a century
      "1994-11-31T08:49:37Z",
      "1994-11-06T24:00:00Z",
      "1994-11-06T08:60:00Z",
      "1994-11-06T08:49:61Z",
      "94-11-06T08:49:37Z",
      "1994-11-06X08:49:37Z",
      "1994-11-06T08:49:37+24:00",
      "\"1994-11-06T08:49:37Z\"",
  };
  for (const char *text : bad) {
    Timestamp t;
    EXPECT_FALSE(parse_rfc3339(text, &t)) << text;
  }
  // Every prefix of a good text is refused, never read past its end.
  const std::string good = "1994-11-06T08:49:37.25+01:00";
  for (std::size_t n = 0; n < good.size(); n++) {
    Timestamp t;
    EXPECT_FALSE(parse_rfc3339(std::string_view(good.data(), n), &t)) << good.substr(0, n);
  }
}

TEST(Timestamps, HttpDateForms) {
  struct Case {
    const char *text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, kHttpExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, kHttpExample},
      {"Sun Nov  6 08:49:37 1994", true, kHttpExample},
      {"Sun Nov 06 08:49:37 1994", true, kHttpExample},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Tuesday, 01-Jan-30 00:00:00 GMT", true, 1893456000},  // two-digit year: 2030
      {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37", false, 0},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", false, 0},
      {"06 Nov 1994 08:49:37 GMT", false, 0},
      {"", false, 0},
  };
  for (const Case &c : cases) {
    int64_t s = -7;
    EXPECT_EQ(parse_http_date(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
}

TEST(Timestamps, RetryAfterInSecondsFromNow) {
  const int64_t now = kHttpExample;
  struct Case {
    const char *value;
    int64_t seconds;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"120", 120},
      {" 120 \t", 120},                           // blanks around the value
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},      // a date 30 s ahead
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},       // now
      {"Sun, 06 Nov 1994 08:40:00 GMT", 0},       // passed: never negative
      {"Sunday, 06-Nov-94 09:49:37 GMT", 3600},
      {"-5", 0},
      {"1.5", 0},
      {"soon", 0},
      {"99999999999999999999999", quivarel::kMaxRetryAfter},
      {"Fri, 31 Dec 9999 23:59:59 GMT", quivarel::kMaxRetryAfter},
  };
  for (const Case &c : cases) EXPECT_EQ(retry_after_seconds(c.value, now), c.seconds) << c.value;
}

}  // namespace
