// SPDX-License-Identifier: Apache-2.0
#include "shared/utc_time.h"

#include <cstdio>

#include "clock.h"

namespace qvacme {
namespace {

// The year always in four digits: strftime's %Y gives "74" for the year 74,
// a text parse_utc does not read back.
std::string format(std::time_t t, bool seconds) {
  std::tm utc{};
  if (!gmtime_r(&t, &utc)) return "?";
  char text[48];
  const int n = seconds ? std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec)
                        : std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02dZ", utc.tm_year + 1900,
                                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
  return n > 0 && static_cast<size_t>(n) < sizeof text ? text : "?";
}

// n digits at text[at], as a number; -1 when they are not all digits.
int digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::time_t wall_now() { return quivarel::wall_now(); }

std::string utc_seconds(std::time_t t) { return format(t, true); }

std::string utc_minutes(std::time_t t) { return format(t, false); }

bool utc_from_fields(int year, int month, int day, int hour, int minute, int second, std::time_t& out) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 60 || hour < 0 || minute < 0 || second < 0)
    return false;
  if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second == 60 ? 59 : second;  // a leap second counts as the one before
  out = timegm(&tm);
  return true;
}

bool parse_utc(std::string_view s, std::time_t& out) {
  // YYYY-MM-DDTHH:MM:SS, then .fraction, then Z or +HH:MM / -HH:MM.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return false;
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
  size_t i = 19;
  if (s[i] == '.') {
    const size_t first = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == first) return false;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':' || oh > 23 || om > 59) return false;
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  std::time_t t;
  if (!utc_from_fields(year, month, day, hour, minute, second, t)) return false;
  // An offset may carry the moment out of the years 0001 to 9999, which
  // could then not be written in this form again.
  std::time_t first, last;
  utc_from_fields(1, 1, 1, 0, 0, 0, first);
  utc_from_fields(9999, 12, 31, 23, 59, 59, last);
  if (t - offset < first || t - offset > last) return false;
  out = t - offset;
  return true;
}

}  // namespace qvacme
