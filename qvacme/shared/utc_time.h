// SPDX-License-Identifier: Apache-2.0
// Moments in UTC as qvacme shows and keeps them: RFC 3339 texts.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qvacme {

// Now: the system's clock, or the moment a test set (the library's clock,
// of which qvacme holds its own copy).
std::time_t wall_now();

// "2027-01-31T10:12:05Z": the form kept in files and --json documents.
std::string utc_seconds(std::time_t t);
// "2027-01-31T10:12Z": the form of messages.
std::string utc_minutes(std::time_t t);

// Reads an RFC 3339 date-time ("2027-01-31T10:12:05Z", with fractional
// seconds, a lower-case t or z, or an offset such as "+02:00"); fractions are
// dropped. False for anything else.
bool parse_utc(std::string_view text, std::time_t& out);

// The moment of a broken-down UTC date and time, out of range fields
// refused (a month 13, a 31st of April, a second 61).
bool utc_from_fields(int year, int month, int day, int hour, int minute, int second, std::time_t& out);

}  // namespace qvacme
