#include "acme/persist_record.h"

#include <cinttypes>
#include <cstdio>

#include "base/decimal.h"
#include "base/error.h"
#include "base/json_string.h"
#include "base/text.h"

namespace quivarel {
namespace {

bool is_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Why url cannot be a record's accounturi, or nullptr.
const char *account_url_problem(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme || url.size() == kScheme.size())
    return "is not an https URL";
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return "holds a blank, a control byte or a byte outside ASCII";
    if (c == ';' || c == '"') return "holds ';' or '\"'";
  }
  return nullptr;
}

}  // namespace

const char *issuer_domain_problem(std::string_view token_text, std::string &name) {
  if (!json_decode_string(token_text, name)) return "holds a broken JSON escape";
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char &c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.empty()) return "is empty";
  if (name.size() > 253) return "is longer than 253 characters";
  std::size_t label = 0;  // start of the current label
  for (std::size_t i = 0; i <= name.size(); i++) {
    if (i < name.size() && name[i] != '.') {
      if (!is_ldh(name[i])) return "holds a character other than letters, digits, hyphens and dots";
      continue;
    }
    const std::size_t len = i - label;
    if (len == 0) return "has an empty label";
    if (len > 63) return "has a label longer than 63 characters";
    if (name[label] == '-' || name[i - 1] == '-') return "has a label that starts or ends with a hyphen";
    label = i + 1;
  }
  return nullptr;
}

int check_record_account_url(std::string_view url) {
  if (const char *why = account_url_problem(url)) {
    acme_set_error("the account URL (the Location of newAccount) %s: \"%s\"", why,
                   one_line(url, 300).c_str());
    return -1;
  }
  return 0;
}

int read_persist_until(const JsonDoc<64> &doc, int64_t &seconds) {
  seconds = 0;
  const int u = doc.find("persist_until");
  if (u < 0 || doc.text(u) == "null") return 0;
  uint64_t v = 0;
  if (doc.type(u) != JSON_PRIMITIVE || !read_decimal(doc.text(u), kMaxPersistUntil, &v) || v == 0)
    return -1;
  seconds = static_cast<int64_t>(v);
  return 1;
}

void persist_record_name(std::string_view domain, char *out, std::size_t room) {
  if (room == 0) return;
  std::snprintf(out, room, "_validation-persist.%.*s", static_cast<int>(domain.size()), domain.data());
}

int persist_record_value(std::string_view issuer, std::string_view account_url, bool wildcard,
                         int64_t persist_until, char *out, std::size_t room) {
  if (room == 0) return -1;
  char until[48] = "";
  if (persist_until > 0) std::snprintf(until, sizeof until, "; persistUntil=%" PRId64, persist_until);
  const int n = std::snprintf(out, room, "%.*s; accounturi=%.*s%s%s", static_cast<int>(issuer.size()),
                              issuer.data(), static_cast<int>(account_url.size()), account_url.data(),
                              wildcard ? "; policy=wildcard" : "", until);
  if (n < 0 || static_cast<std::size_t>(n) >= room) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

}  // namespace quivarel
