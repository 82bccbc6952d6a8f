// SPDX-License-Identifier: Apache-2.0
// The checks of option values that more than one command's table uses.
#include "shared/options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "shared/option_table.h"
#include "shared/text.h"

namespace qvacme {
namespace {

// Checks option values by their text alone, without any network traffic. The functions that
// explain a problem return a message, with "" meaning acceptable, and the others return a bool or
// a code. names_problem applies name_problem to each name and adds the limits on the whole list,
// while parse_seconds also serves as the number reader for resolver ports and for read_number.
constexpr size_t kMaxNames = 16;  // what acme_order takes
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

}  // namespace

const char kLiteralOnly[] = "quotes, backslashes, control characters and bytes that are not UTF-8 are not supported";

// The codes have gaps, so each entry carries its own instead of relying on its position; the null
// name ends the loop in revocation_reason_code.
const RevocationReason kRevocationReasons[] = {{"unspecified", 0},        {"keyCompromise", 1},
                                               {"affiliationChanged", 3}, {"superseded", 4},
                                               {"cessationOfOperation", 5}, {nullptr, 0}};

// A wildcard is "*." as the whole first label.
std::string name_problem(const std::string& name) {
  if (name.empty()) return "empty name";
  if (name.size() > kMaxNameLength)
    return std::to_string(name.size()) + " characters, longer than a DNS name may be (" +
           std::to_string(kMaxNameLength) + ")";
  // Caught before the label loop, which would call "example.com." an empty label.
  if (name.back() == '.') return "ends with a dot (give names without the trailing dot)";
  unsigned char address[16];
  // An IPv4 address would pass the label rules below, being only digits and dots. The buffer's 16
  // bytes fit the larger, IPv6 form.
  if (inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1)
    return "an IP address, which dns-01 cannot prove (give DNS names only)";
  std::string_view rest = name;
  if (rest.substr(0, 2) == "*.") rest.remove_prefix(2);
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return "empty label";
    if (label.size() > kMaxLabelLength)
      return "label of " + std::to_string(label.size()) + " characters, longer than " +
             std::to_string(kMaxLabelLength);
    // As unsigned char, a byte of 0x80 or more prints as two hex digits, such as \xc3, without
    // sign extension; a space prints as \x20.
    for (const unsigned char c : label) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') continue;
      if (c == '*') return "a wildcard may only be \"*.\" at the start";
      char shown[8];
      std::snprintf(shown, sizeof shown, c > 0x20 && c < 0x7f ? "'%c'" : "\\x%02x", c);
      return std::string("character ") + shown +
             " not allowed: letters, digits and hyphens only (internationalized names in their xn-- form)";
    }
    if (label.front() == '-' || label.back() == '-') return "a label may not begin or end with a hyphen";
    if (dot == std::string_view::npos) return "";
    rest.remove_prefix(dot + 1);
  }
}

std::string shown_name(const std::string& name) {
  return "\"" + (name.size() > 64 ? cut_on_a_character(name, 63) : name) + "\"";
}

bool parse_seconds(const std::string& text, int min, int& out) {
  // strtol alone would accept leading blanks, a sign or trailing text such as "5s".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtol sets errno on overflow but never clears it, so an old error would refuse a good number.
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || v < min || v > 86400) return false;
  out = static_cast<int>(v);
  return true;
}

bool valid_resolver(const std::string& text) {
  // A single colon separates an IPv4 address from its port. With several and no brackets the whole
  // text is the IPv6 address: "2001:db8::1:53" has no port, "[2001:db8::1]:53" has port 53.
  size_t colon = text.find(':');
  std::string ip = text.substr(0, colon);
  int family = AF_INET;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) return false;
    ip = text.substr(1, close - 1);
    colon = close + 1 < text.size() ? close + 1 : std::string::npos;
    family = AF_INET6;
  } else if (colon != text.rfind(':')) {
    ip = text;
    colon = std::string::npos;
    family = AF_INET6;
  }
  unsigned char addr[16];
  if (inet_pton(family, ip.c_str(), addr) != 1) return false;
  if (colon == std::string::npos) return true;
  int port = 0;
  return parse_seconds(text.substr(colon + 1), 1, port) && port <= 65535;
}

int revocation_reason_code(std::string& name) {
  for (const RevocationReason* r = kRevocationReasons; r->name; ++r)
    if (lower_case(name) == lower_case(r->name)) {
      name = r->name;
      return r->code;
    }
  // Not 0, which is the code of "unspecified"; name is left as it was given.
  return -1;
}

// Every name acceptable, none twice (DNS names ignore case), not too many.
std::string names_problem(const std::vector<std::string>& names) {
  // Counted before duplicates are looked for, so 17 names with a repeat are reported as too many.
  if (names.size() > kMaxNames)
    return "at most " + std::to_string(kMaxNames) + " -d names in one certificate, not " +
           std::to_string(names.size());
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (const std::string why = name_problem(name); !why.empty())
      return "-d " + shown_name(name) + ": " + why;
    if (!seen.insert(lower_case(name)).second) return "-d " + shown_name(name) + " is given twice";
  }
  return "";
}

bool same_names(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Sets also drop repeats, so a name listed twice equals the same name listed once.
  std::set<std::string> x, y;
  for (const auto& n : a) x.insert(lower_case(n));
  for (const auto& n : b) y.insert(lower_case(n));
  return x == y;
}

bool is_store_url(const std::string& text) {
  // Only the prefix is looked at, in lower case; hosts and path are not checked here.
  return text.rfind("etcd://", 0) == 0 || text.rfind("etcds://", 0) == 0;  // as is_etcd_url reads them
}

bool needs_json_escape(const std::string& text) {
  // With a signed char, bytes of 0x80 and above would be negative and count as control characters,
  // refusing valid UTF-8 such as "é".
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20) return true;
  return !valid_utf8(text);  // the JSON writer would put U+FFFD there
}

}  // namespace qvacme
