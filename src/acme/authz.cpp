// SPDX-License-Identifier: Apache-2.0
// The second half of acme_order: every authorization of the new order and
// the dns-01 record its host must publish.
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "acme/client.h"
#include "base/error.h"
#include "base/json_tokenizer.h"
#include "acme/jws.h"
#include "acme/order.h"
#include "acme/persist_record.h"
#include "acme/response.h"
#include "base/text.h"
#include "base/b64url.h"

namespace quivarel {
namespace {

// The first challenge of the type among the direct elements of
// "challenges", or -1. Challenges of other types, known or not, are passed
// over whatever they hold.
int find_challenge(const JsonDoc<512> &doc, std::string_view wanted) {
  int arr = doc.find("challenges");
  if (arr < 0 || doc.type(arr) != JSON_ARRAY || doc.is_last(arr)) return -1;
  for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
    if (doc.type(e) != JSON_OBJECT || doc.is_last(e)) continue;
    int type = doc.find("type", e);
    if (type >= 0 && doc.text(type) == wanted) return e;
  }
  return -1;
}

// The first of the dns-persist-01 challenge's "issuerDomainNames" (or
// "issuer-domain-names"),
// normalised, into issuer: 0, 1 when the list is missing or empty, -1 with
// the error text set when an entry is no domain name or the list is too
// long. Every entry is checked: an authority that sends one that could not
// be put into a record is not to be trusted with the others either.
int read_issuers(const JsonDoc<512> &doc, int challenge, const char *domain, std::string &issuer) {
  // The first draft's member name, and the one of the drafts after it.
  int arr = doc.find("issuerDomainNames", challenge);
  if (arr < 0) arr = doc.find("issuer-domain-names", challenge);
  if (arr < 0 || doc.type(arr) != JSON_ARRAY || doc.is_last(arr)) return 1;
  int count = 0;
  for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
    if (++count > kMaxIssuerDomains) {
      acme_set_error("the %s challenge for %s lists more than %d issuer-domain-names", kPersistChallenge,
                     domain, kMaxIssuerDomains);
      return -1;
    }
    std::string name;
    const char *why = doc.type(e) == JSON_STRING ? issuer_domain_problem(doc.text(e), name) : "is no string";
    if (why) {
      acme_set_error("the %s challenge for %s: issuer-domain-names entry %d %s: \"%s\"", kPersistChallenge,
                     domain, count, why, one_line(doc.text(e), 253).c_str());
      return -1;
    }
    if (count == 1) issuer = name;
  }
  return count > 0 ? 0 : 1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// DNS names compare without regard to the case of ASCII letters.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Whether the identifier names one of the requested domains: a wildcard
// identifier carries the base name of a requested "*." name. The value is
// the whole token text, so a name longer than the field never matches by
// its cut prefix.
bool requested(std::string_view value, bool wildcard) {
  for (int i = 0; i < g.domain_count; i++) {
    std::string_view name = g.domains[i];
    const bool star = name.substr(0, 2) == "*.";
    if (star == wildcard && same_name(star ? name.substr(2) : name, value)) return true;
  }
  return false;
}

// The authority decides which authorizations an order holds; the host
// publishes records only for the names it asked for, each once.
int check_identifier(std::string_view type, std::string_view value, const acme_authz &a) {
  const char *star = a.wildcard ? "*." : "";
  // The authority's texts, quoted on one line.
  const std::string shown = one_line(value, value.size());
  if (type != "dns") {
    acme_set_error("authorization for %s%s has identifier type %s, not dns", star, shown.c_str(),
                   one_line(type, type.size()).c_str());
    return -1;
  }
  if (!requested(value, a.wildcard)) {
    acme_set_error("authorization for %s%s does not match a requested name", star, shown.c_str());
    return -1;
  }
  for (int i = 0; i < g.authz_count; i++) {
    if (g.authz[i].wildcard == a.wildcard && same_name(g.authz[i].domain, value)) {
      acme_set_error("second authorization for %s%s", star, shown.c_str());
      return -1;
    }
  }
  return 0;
}

// Whether name lies below ancestor (a strict subdomain).
bool below(std::string_view name, std::string_view ancestor) {
  return !ancestor.empty() && name.size() > ancestor.size() + 1 &&
         name[name.size() - ancestor.size() - 1] == '.' && same_name(name.substr(name.size() - ancestor.size()), ancestor);
}

// The persistent record that proves a: one serves a name and its wildcard,
// carrying the policy when the order holds the wildcard; a name below the
// order's ancestor_domain is proved by the ancestor's wildcard record, and
// its challenge answer names that ancestor. The accounturi is hashed over
// the name the record is at.
int persist_record_of(acme_authz &a, const std::string &issuer, bool wildcard) {
  a.ancestor = below(a.domain, g.ancestor_domain);
  const char *at = a.ancestor ? g.ancestor_domain : a.domain;
  persist_record_name(at, a.txt_name, sizeof a.txt_name);
  if (issuer.empty()) return 0;
  PersistForm form;
  std::string account;
  if (persist_form(form) != 0 || persist_account_uri(form, at, g.thumbprint, g.account_url, account) != 0)
    return -1;
  if (persist_record_value(issuer, account, wildcard || a.ancestor, g.persist_until, a.txt_value,
                           sizeof a.txt_value) < 0) {
    acme_set_error("the %s record for %s is too long", kPersistChallenge, a.domain);
    return -1;
  }
  return 0;
}

// Fills one record from its authorization document.
int read_one(const char *url, acme_authz &a) {
  Response r;
  if (fetch_document(url, "authz fetch", r.get()) != 0) return -1;
  JsonDoc<512> doc;
  // Challenges of types unknown here may be of any size.
  if (doc.parse_growing(r->body, std::strlen(r->body)) < 1) {
    acme_set_error("authz parse failed");
    return -1;
  }
  if (g.authz_count >= kMaxAuthz) {
    acme_set_error("too many authorizations");
    return -1;
  }
  std::memset(&a, 0, sizeof a);
  copy_text(a.authz_url, url);
  int challenge = -1;
  std::string_view type, value;
  if (doc.count() > 1) {
    int id = doc.find("identifier");
    if (id >= 0 && !doc.is_last(id)) {
      int v = doc.find("value", id), t = doc.find("type", id);
      if (v >= 0) value = doc.text(v);
      if (t >= 0) type = doc.text(t);
      copy_text(a.domain, value);
    }
    int wc = doc.find("wildcard");
    a.wildcard = wc >= 0 && !doc.text(wc).empty() && doc.text(wc)[0] == 't';
    doc.copy("status", a.status);
    challenge = find_challenge(doc, g.persist ? kPersistChallenge : "dns-01");
  }
  std::string issuer;
  if (challenge >= 0) {
    doc.copy("url", a.challenge_url, challenge);
    if (!g.persist) doc.copy("token", a.token, challenge);
    doc.copy("status", a.status, challenge);
    // The identifier is not checked yet: quoted on one line.
    const std::string shown = one_line(a.domain, sizeof a.domain);
    const int issuers = g.persist ? read_issuers(doc, challenge, shown.c_str(), issuer) : 0;
    if (issuers < 0) return -1;
    if (issuers > 0 && !text_is(a.status, "valid")) {
      acme_set_error("the %s challenge for %s names no issuer domain", kPersistChallenge, shown.c_str());
      return -1;
    }
  } else if (!text_is(a.status, "valid")) {
    // An authorization that is already valid needs no challenge.
    acme_set_error("no %s challenge offered for %s", g.persist ? kPersistChallenge : "dns-01", a.domain);
    return -1;
  }
  if (check_identifier(type, value, a) != 0) return -1;
  if (g.persist) return persist_record_of(a, issuer, requested(value, true));
  if (a.token[0]) {
    char key_authz[256];
    int n = std::snprintf(key_authz, sizeof key_authz, "%s.%s", a.token, g.thumbprint);
    unsigned char digest[32];
    if (mbedtls_sha256((const unsigned char *)key_authz, (size_t)n, digest, 0) != 0) {
      acme_set_error("SHA-256 of the key authorization failed");
      return -1;
    }
    b64url(digest, sizeof digest, a.txt_value);
  }
  std::snprintf(a.txt_name, sizeof a.txt_name, "_acme-challenge.%s", a.domain);
  return 0;
}

}  // namespace

int read_authorizations(const char (*urls)[512], int count) {
  g.authz_count = 0;
  for (int i = 0; i < count; i++) {
    if (read_one(urls[i], g.authz[g.authz_count]) != 0) return -1;
    g.authz_count++;
  }
  set_state("ordered");
  return 0;
}

}  // namespace quivarel
