// SPDX-License-Identifier: Apache-2.0
// Date and time texts the authority sends: RFC 3339 timestamps (renewal
// windows) and HTTP dates and delays (Retry-After). Parsing only; the texts
// themselves are handed on as received.
#ifndef QUIVAREL_BASE_TIMESTAMPS_H_
#define QUIVAREL_BASE_TIMESTAMPS_H_

#include <cstdint>
#include <string_view>

namespace quivarel {

// A point in time: seconds since 1970-01-01T00:00:00Z and nanoseconds.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

inline bool operator<(const Timestamp &a, const Timestamp &b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

// "2025-01-02T03:04:05.123Z" or with a "+hh:mm" / "-hh:mm" offset (a "t",
// "z" or blank separator as RFC 3339 allows). False for anything else,
// out-of-range fields included; digits beyond nanoseconds are ignored.
bool parse_rfc3339(std::string_view text, Timestamp *out);

// The three HTTP date forms (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's
// "Sun Nov  6 08:49:37 1994"), as seconds since the epoch.
bool parse_http_date(std::string_view text, int64_t *seconds);

// The largest delay reported; longer ones are cut to it.
constexpr int64_t kMaxRetryAfter = 2147483647;

// A Retry-After value as seconds from now: a delay in seconds as given, an
// HTTP date as its distance from now (0 when it has passed), and 0 for an
// empty or unreadable value. Surrounding blanks are ignored.
int64_t retry_after_seconds(std::string_view value, int64_t now);

}  // namespace quivarel

#endif  // QUIVAREL_BASE_TIMESTAMPS_H_
