// SPDX-License-Identifier: Apache-2.0
#include "acme/persist_record.h"

#include <mbedtls/sha256.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "acme/directory.h"
#include "base/b64url.h"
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

// Why prefix cannot start a hashed accounturi, or nullptr: what is appended
// to it must give a URI and a record value, so besides what an account URL
// may not hold it holds no character a URI leaves out and every '%' starts
// an escape.
const char *hash_prefix_problem(std::string_view prefix) {
  if (const char *why = account_url_problem(prefix)) return why;
  for (std::size_t i = 0; i < prefix.size(); i++) {
    if (std::strchr("<>\\^`{|}", prefix[i])) return "holds a character a URI may not hold";
    if (prefix[i] == '%' &&
        (i + 2 >= prefix.size() || !std::isxdigit(static_cast<unsigned char>(prefix[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(prefix[i + 2]))))
      return "holds a '%' that starts no escape";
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

int persist_form(PersistForm &form) {
  form = PersistForm{};
  bool given = false;
  const char *raw = directory_account_hash_prefix(&given);
  if (!given) return 0;
  form.hashed = true;
  const char *why = nullptr;
  if (!raw) why = "is no string of at most 511 characters";
  else if (!json_decode_string(raw, form.prefix)) why = "holds a broken JSON escape";
  else why = hash_prefix_problem(form.prefix);
  if (why) {
    acme_set_error("%s is unavailable at this authority: its accountHashPrefix %s: \"%s\"", kPersistChallenge, why,
                   raw ? one_line(raw, 300).c_str() : "");
    return -1;
  }
  return 0;
}

int persist_account_uri(const PersistForm &form, std::string_view domain, std::string_view thumbprint,
                        std::string_view account_url, std::string &out) {
  if (!form.hashed) {
    out.assign(account_url);
    return 0;
  }
  if (domain.empty() || domain.size() > 255 || thumbprint.size() != 43) {
    acme_set_error("the hashed accounturi for %s cannot be made: a name of 1 to 255 characters and a "
                   "43-character thumbprint are needed", one_line(domain, 255).c_str());
    return -1;
  }
  // The name goes in as the lower-case form a record is looked up by, after
  // its length in one octet; the thumbprint as its base64url text.
  std::string input(1, static_cast<char>(domain.size()));
  for (char c : domain) input += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  input.append(thumbprint).append(account_url);
  unsigned char digest[32];
  if (mbedtls_sha256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest, 0) != 0) {
    acme_set_error("SHA-256 of the hashed accounturi failed");
    return -1;
  }
  char text[b64url_length(sizeof digest) + 1];
  b64url(digest, sizeof digest, text);
  out = form.prefix + "sha-256/" + text;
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
