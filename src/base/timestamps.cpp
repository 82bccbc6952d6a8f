// SPDX-License-Identifier: Apache-2.0
#include "base/timestamps.h"

#include <cstddef>

#include "base/decimal.h"

namespace quivarel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at text[pos], advancing pos.
bool take_digits(std::string_view text, std::size_t &pos, int n, int *value) {
  uint64_t v = 0;
  if (pos + (std::size_t)n > text.size() || !read_decimal(text.substr(pos, (std::size_t)n), 9999, &v))
    return false;
  pos += (std::size_t)n;
  *value = static_cast<int>(v);
  return true;
}

bool take_char(std::string_view text, std::size_t &pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  pos++;
  return true;
}

bool take_word(std::string_view text, std::size_t &pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar, counting eras of 400 years from 0000-03-01.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Fields {
  int64_t year;
  int month, day, hour, minute, second;
};

bool to_seconds(const Fields &f, int64_t *out) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || f.second > 60)  // 60: a leap second
    return false;
  *out = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
         f.second;
  return true;
}

// "08:49:37"
bool take_clock(std::string_view text, std::size_t &pos, Fields &f) {
  return take_digits(text, pos, 2, &f.hour) && take_char(text, pos, ':') &&
         take_digits(text, pos, 2, &f.minute) && take_char(text, pos, ':') &&
         take_digits(text, pos, 2, &f.second);
}

int month_from_name(std::string_view text, std::size_t &pos) {
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; m++)
    if (take_word(text, pos, kMonths[m])) return m + 1;
  return 0;
}

// A day name, short ("Sun") or long ("Sunday").
bool take_day_name(std::string_view text, std::size_t &pos, bool long_form) {
  static const char *const kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char *const kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
  for (int d = 0; d < 7; d++)
    if (take_word(text, pos, long_form ? kLong[d] : kShort[d])) return true;
  return false;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view t, Fields &f) {
  std::size_t p = 0;
  int year = 0;
  if (!take_day_name(t, p, false) || !take_char(t, p, ',') || !take_char(t, p, ' ') ||
      !take_digits(t, p, 2, &f.day) || !take_char(t, p, ' ') ||
      (f.month = month_from_name(t, p)) == 0 || !take_char(t, p, ' ') ||
      !take_digits(t, p, 4, &year) || !take_char(t, p, ' ') || !take_clock(t, p, f) ||
      !take_word(t, p, " GMT"))
    return false;
  f.year = year;
  return p == t.size();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 is taken as 20yy.
bool rfc850_date(std::string_view t, Fields &f) {
  std::size_t p = 0;
  int year = 0;
  if (!take_day_name(t, p, true) || !take_char(t, p, ',') || !take_char(t, p, ' ') ||
      !take_digits(t, p, 2, &f.day) || !take_char(t, p, '-') ||
      (f.month = month_from_name(t, p)) == 0 || !take_char(t, p, '-') ||
      !take_digits(t, p, 2, &year) || !take_char(t, p, ' ') || !take_clock(t, p, f) ||
      !take_word(t, p, " GMT"))
    return false;
  f.year = year < 70 ? 2000 + year : 1900 + year;
  return p == t.size();
}

// "Sun Nov  6 08:49:37 1994" (the day padded with a blank or a zero)
bool asctime_date(std::string_view t, Fields &f) {
  std::size_t p = 0;
  int year = 0;
  if (!take_day_name(t, p, false) || !take_char(t, p, ' ') ||
      (f.month = month_from_name(t, p)) == 0 || !take_char(t, p, ' '))
    return false;
  if (take_char(t, p, ' ')) {
    if (!take_digits(t, p, 1, &f.day)) return false;
  } else if (!take_digits(t, p, 2, &f.day)) {
    return false;
  }
  if (!take_char(t, p, ' ') || !take_clock(t, p, f) || !take_char(t, p, ' ') ||
      !take_digits(t, p, 4, &year))
    return false;
  f.year = year;
  return p == t.size();
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool parse_rfc3339(std::string_view t, Timestamp *out) {
  std::size_t p = 0;
  Fields f{};
  int year = 0;
  if (!take_digits(t, p, 4, &year) || !take_char(t, p, '-') || !take_digits(t, p, 2, &f.month) ||
      !take_char(t, p, '-') || !take_digits(t, p, 2, &f.day))
    return false;
  f.year = year;
  if (p >= t.size() || (t[p] != 'T' && t[p] != 't' && t[p] != ' ')) return false;
  p++;
  if (!take_clock(t, p, f)) return false;
  int32_t nanos = 0;
  if (take_char(t, p, '.')) {
    int digits = 0;
    for (; p < t.size() && is_digit(t[p]); p++, digits++)
      if (digits < 9) nanos = nanos * 10 + (t[p] - '0');
    if (digits == 0) return false;
    for (; digits < 9; digits++) nanos *= 10;
  }
  int offset = 0;
  if (p < t.size() && (t[p] == 'Z' || t[p] == 'z')) {
    p++;
  } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    const int sign = t[p++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!take_digits(t, p, 2, &oh) || !take_char(t, p, ':') || !take_digits(t, p, 2, &om) ||
        oh > 23 || om > 59)
      return false;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (p != t.size()) return false;
  int64_t seconds = 0;
  if (!to_seconds(f, &seconds)) return false;
  out->seconds = seconds - offset;  // local time minus its offset is UTC
  out->nanos = nanos;
  return true;
}

bool parse_http_date(std::string_view text, int64_t *seconds) {
  Fields f{};
  if (!imf_fixdate(text, f) && !rfc850_date(text, f) && !asctime_date(text, f)) return false;
  return to_seconds(f, seconds);
}

int64_t retry_after_seconds(std::string_view value, int64_t now) {
  value = trim_blanks(value);
  if (value.empty()) return 0;
  bool all_digits = true;
  for (char c : value) all_digits = all_digits && is_digit(c);
  if (all_digits) {
    // Digits that read_decimal refuses stand for more than the bound.
    uint64_t v = 0;
    return read_decimal(value, kMaxRetryAfter, &v) ? static_cast<int64_t>(v) : kMaxRetryAfter;
  }
  int64_t at = 0;
  if (!parse_http_date(value, &at) || at <= now) return 0;
  return at - now > kMaxRetryAfter ? kMaxRetryAfter : at - now;
}

}  // namespace quivarel
