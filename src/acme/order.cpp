// SPDX-License-Identifier: Apache-2.0
#include "acme/order.h"

#include <cstdio>
#include <cstring>
#include <mbedtls/platform_util.h>
#include <string>
#include <string_view>

#include "acme/account.h"
#include "acme/client.h"
#include "acme/directory.h"
#include "acme/eab.h"
#include "acme/init.h"
#include "base/error.h"
#include "base/json_string.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "acme/jws.h"
#include "acme/keys.h"
#include "acme/persist_record.h"
#include "acme/problem.h"
#include "acme/renewal.h"
#include "acme/response.h"
#include "base/text.h"

namespace quivarel {
namespace {

// Room for both texts at their widths with every byte escaped (six bytes
// each), so the document always fits whole.
char g_order_info_out[2048];
static_assert(sizeof g_order_info_out > 6 * (sizeof g.replaces + sizeof g.replaces_dropped) + 64,
              "acme_order_info must always fit");

int read_domains(const JsonDoc<64> &doc) {
  int arr = doc.find("domains");
  if (arr < 0 || doc.type(arr) != JSON_ARRAY) {
    acme_set_error("domains array required");
    return -1;
  }
  // From here on the record holds the new request: until this call succeeds
  // nothing of the old order may be validated, finalized or listed.
  set_state("inited");
  g.authz_count = 0;
  g.domain_count = 0;
  // A name is never dropped or cut: either would certify other names than
  // the host asked for.
  int given = 0;
  for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) given++;
  if (given > kMaxDomains) {
    acme_set_error("domains: %d names given, at most %d fit one order", given, kMaxDomains);
    return -1;
  }
  for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
    const std::string_view name = doc.text(e);
    if (name.size() > kMaxNameLength) {
      acme_set_error("domains entry %d is longer than %zu characters (%zu): \"%s...\"", g.domain_count + 1,
                     kMaxNameLength, name.size(), one_line(name, 64).c_str());
      g.domain_count = 0;
      return -1;
    }
    copy_text(g.domains[g.domain_count++], name);
  }
  if (g.domain_count == 0) {
    acme_set_error("no domains given");
    return -1;
  }
  return 0;
}

// The optional "profile": refused here when the directory does not offer it.
int read_profile(const JsonDoc<64> &doc, std::string_view &profile) {
  const int v = doc.find("profile");
  if (v < 0) return 0;
  if (doc.type(v) != JSON_STRING || doc.text(v).empty()) {
    acme_set_error("profile must be a non-empty string");
    return -1;
  }
  profile = doc.text(v);
  return check_profile(profile);
}

// The optional "replaces": the identifier of the certificate this order
// renews (null or "" for none).
int read_replaces(const JsonDoc<64> &doc) {
  int v = doc.find("replaces");
  if (v < 0 || doc.text(v) == "null" || (doc.type(v) == JSON_STRING && doc.text(v).empty()))
    return 0;
  if (doc.type(v) != JSON_STRING || !is_cert_identifier(doc.text(v))) {
    acme_set_error("replaces must be a certificate identifier (base64url.base64url, at most %zu "
                   "characters)",
                   kMaxCertIdLength);
    return -1;
  }
  copy_text(g.replaces, doc.text(v));
  return 0;
}

// The optional "challenge" ("dns-01", the default, or "dns-persist-01") and
// "persist_until" (seconds since 1970, the records' end; only with
// dns-persist-01).
int read_challenge(const JsonDoc<64> &doc) {
  g.persist = 0;
  g.persist_until = 0;
  const int v = doc.find("challenge");
  if (v >= 0 && doc.text(v) != "null") {
    if (doc.type(v) != JSON_STRING || (doc.text(v) != "dns-01" && doc.text(v) != kPersistChallenge)) {
      acme_set_error("challenge must be \"dns-01\" or \"%s\"", kPersistChallenge);
      return -1;
    }
    g.persist = doc.text(v) == kPersistChallenge;
  }
  int64_t seconds = 0;
  const int given = read_persist_until(doc, seconds);
  if (given == 0) return 0;
  if (given < 0 || !g.persist) {
    acme_set_error("persist_until must be a positive number of seconds since 1970 (at most %lld), "
                   "with dns-persist-01",
                   static_cast<long long>(kMaxPersistUntil));
    return -1;
  }
  g.persist_until = seconds;
  return 0;
}

// The optional "ancestor_domain" (only with dns-persist-01): the names of the
// order below it are proved by the wildcard record at that ancestor, and
// their challenge answers say so. It must lie above at least one of them.
int read_ancestor(const JsonDoc<64> &doc) {
  g.ancestor_domain[0] = '\0';
  const int v = doc.find("ancestor_domain");
  if (v < 0 || doc.text(v) == "null") return 0;
  std::string name;
  const char *why = doc.type(v) == JSON_STRING ? issuer_domain_problem(doc.text(v), name) : "is no string";
  if (!why && !g.persist) why = "needs \"challenge\":\"dns-persist-01\"";
  if (!why) {
    bool covers = false;
    for (int i = 0; i < g.domain_count; i++) {
      std::string_view d = g.domains[i];
      if (d.substr(0, 2) == "*.") d.remove_prefix(2);
      covers |= d.size() > name.size() + 1 && d[d.size() - name.size() - 1] == '.' &&
                d.substr(d.size() - name.size()) == name;
    }
    if (!covers) why = "lies above none of the names";
  }
  if (why) {
    acme_set_error("ancestor_domain %s: \"%s\"", why, one_line(doc.text(v), 253).c_str());
    return -1;
  }
  copy_text(g.ancestor_domain, name);
  return 0;
}

// The optional "key_type" and "private_key": the kind of certificate key,
// and an existing key to certify again (PEM, as a JSON string). Without
// "key_type" a given key keeps its own type.
int read_cert_key(const JsonDoc<64> &doc) {
  CertKeyChoice &choice = g_cert_key_choice;
  const int t = doc.find("key_type");
  const bool typed = t >= 0;
  if (typed && (doc.type(t) != JSON_STRING || !parse_key_type(doc.text(t), choice.type))) {
    acme_set_error("key_type must be one of ec256, ec384, rsa2048, rsa3072, rsa4096");
    return -1;
  }
  const int k = doc.find("private_key");
  if (k < 0 || doc.text(k) == "null") return 0;
  std::string pem;
  if (doc.type(k) != JSON_STRING || !json_decode_string(doc.text(k), pem) ||
      pem.find("-----BEGIN ") == std::string::npos) {
    mbedtls_platform_zeroize(&pem[0], pem.size());
    acme_set_error("private_key must be a PEM text");
    return -1;
  }
  choice.reuse_pem.swap(pem);
  PkKey key;
  if (parse_private_key(choice.reuse_pem, "private_key", key) != 0) return -1;
  KeyType found;
  if (!key_type_of(key.get(), found)) {
    acme_set_error(
        "private_key is neither an EC key on P-256 or P-384 nor an RSA key of 2048, 3072 or 4096 bits");
    return -1;
  }
  if (typed && found != choice.type) {
    acme_set_error("private_key is an %s key, not the %s key asked for by key_type",
                   key_type_name(found), key_type_name(choice.type));
    return -1;
  }
  choice.type = found;
  unsigned char digest[32];
  if (public_key_digest(key.get(), digest) != 0) {
    acme_set_error("private_key: its public key cannot be written");
    return -1;
  }
  if (is_compromised_key(digest)) {
    acme_set_error("private_key was revoked for keyCompromise; the certificate needs a new key");
    return -1;
  }
  return 0;
}

// Sends newAccount for the account key; existing_only asks for the account
// of the key without creating one. The account's URL goes to g.account_url.
int post_new_account(bool existing_only, bool with_binding, Response &r) {
  char payload[kMaxJwsPayload + 1];
  JsonWriter w(payload);
  w.raw("{\"termsOfServiceAgreed\":true");
  if (existing_only) w.raw(",\"onlyReturnExisting\":true");
  if (g.email[0]) {
    // "mailto:" and the stored address form one string.
    char contact[8 + sizeof g.email];
    std::snprintf(contact, sizeof contact, "mailto:%s", g.email);
    w.raw(",\"contact\":[").str(contact).raw("]");
  }
  if (with_binding) {
    w.raw(",\"externalAccountBinding\":");
    if (eab_write_binding(w, g.new_account_url, g.jwk) != 0) return -1;
  }
  w.raw("}");
  if (w.full()) {
    acme_set_error("newAccount payload too long");
    return -1;
  }
  // A lookup creates nothing, so it may go again when a kept connection drops it.
  const Effect effect = existing_only ? Effect::kReadsOnly : Effect::kByMethod;
  if (jws_post(g.new_account_url, payload, kJwkForm, r.get(), effect) != 0) return -1;
  if ((r->status == 200 || r->status == 201) && r->location[0]) {
    copy_text(g.account_url, r->location);
    return 0;
  }
  return 1;
}

}  // namespace

int register_account() {
  // Never a new account while a key that may be the account's is unsettled.
  if (settle_key_change() != 0) return -1;
  if (g.account_url[0]) return 0;
  // Without a binding, an authority that requires one still answers for an
  // account that exists: a stored key may be one, so ask for it only.
  const bool existing_only = directory_requires_eab() && !eab_configured();
  if (existing_only && !account_key_was_stored()) {
    acme_set_error("the authority requires external account binding (eab_kid and eab_hmac_key)");
    return -1;
  }
  Response r;
  const int rc = post_new_account(existing_only, eab_configured(), r);
  if (rc <= 0) return rc;
  if (existing_only) {
    acme_set_error(
        "the authority requires external account binding (eab_kid and eab_hmac_key): account.key is "
        "not an account there: newAccount HTTP %d: %.300s",
        r->status, r.quoted_body().c_str());
    return -1;
  }
  acme_set_error("newAccount HTTP %d: %.300s", r->status, r.quoted_body().c_str());
  return -1;
}

namespace {

// Sends newOrder; the answer is left in r.
int post_new_order(std::string_view profile, bool with_replaces, Response &r) {
  char payload[kMaxJwsPayload + 1];
  JsonWriter w(payload);
  w.raw("{\"identifiers\":[");
  for (int i = 0; i < g.domain_count; i++) {
    if (i) w.raw(",");
    w.raw("{\"type\":\"dns\",\"value\":").str(g.domains[i]).raw("}");
  }
  w.raw("]");
  if (!profile.empty()) w.raw(",\"profile\":").str(profile);
  if (with_replaces) w.raw(",\"replaces\":").str(g.replaces);
  w.raw("}");
  if (w.full()) {
    acme_set_error("newOrder payload too long (%d names; at most %u bytes)", g.domain_count,
                   kMaxJwsPayload);
    return -1;
  }
  return jws_post(g.new_order_url, payload, kKidForm, r.get());
}

// Why the authority refused an order that named a certificate to replace,
// or nullptr when its answer is about something else. jws_post has kept
// the answer's problem document. An internal error counts too: an
// authority that cannot find the replaced certificate's order (one known
// test authority, between issuing a certificate and indexing it, or for a
// serial whose first byte is 0x80 or more) fails the whole order that way,
// and without the member the order is one it can take.
const char *replaces_refusal(const acme_http_response &r) {
  const std::string_view type = problem_type();
  if (type == "urn:ietf:params:acme:error:alreadyReplaced") return "alreadyReplaced";
  if (r.status == 409) return "conflict";
  if (type == "urn:ietf:params:acme:error:malformed") return "malformed";
  if (type == "urn:ietf:params:acme:error:serverInternal" && r.status >= 500) return "serverInternal";
  // A certificate that another account ordered (the storage moved to a new
  // account) may not be named: sent again the same way, every renewal would
  // meet the same refusal until the certificate expired.
  if (type == "urn:ietf:params:acme:error:unauthorized" && r.status == 403) return "unauthorized";
  return nullptr;
}

// Creates the order and collects its authorization URLs. An order that
// replaces a certificate is sent once more without it when the authority
// refuses the replacement: a new certificate is wanted either way.
int new_order(std::string_view profile, char (*authz_urls)[512], int &url_count) {
  Response r;
  const bool with_replaces = g.replaces[0] != '\0';
  if (post_new_order(profile, with_replaces, r) != 0) return -1;
  if (with_replaces && r->status != 201) {
    if (const char *why = replaces_refusal(*r.get())) {
      copy_text(g.replaces_dropped, why);
      r.release();
      if (post_new_order(profile, false, r) != 0) return -1;
    }
  }
  if (r->status != 201 || !r->body) {
    acme_set_error("newOrder HTTP %d: %.300s", r->status, r.quoted_body().c_str());
    return -1;
  }
  copy_text(g.order_url, r->location);
  g.finalize_url[0] = '\0';
  JsonDoc<512> doc;
  int arr = -1;
  if (doc.parse(r->body) >= 2) {
    doc.copy("finalize", g.finalize_url);
    doc.copy("status", g.order_status);
    arr = doc.find("authorizations");
  }
  int listed = 0;
  if (arr >= 0 && doc.type(arr) == JSON_ARRAY && !doc.is_last(arr)) {
    for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e), listed++)
      if (listed < kMaxAuthz) copy_text(authz_urls[listed], doc.text(e));
  }
  url_count = listed < kMaxAuthz ? listed : kMaxAuthz;
  if (!g.finalize_url[0] || listed == 0) {
    acme_set_error("order missing finalize/authorizations");
    return -1;
  }
  // Each authorization must be for a requested name, so there can be no
  // more of them than names; the extra ones are never fetched.
  if (listed > g.domain_count) {
    acme_set_error("order lists %d authorizations for %d names", listed, g.domain_count);
    return -1;
  }
  return 0;
}

}  // namespace

int client_order(const char *domains_json) {
  clear_error();
  // acme_order_info describes this call, however early it fails.
  g.replaces[0] = '\0';
  g.replaces_dropped[0] = '\0';
  forget_cert_key_choice();
  if (!g.initialized) {
    acme_set_error("call acme_init first");
    return -1;
  }
  if (!domains_json) {
    acme_set_error("domains_json is NULL");
    return -1;
  }
  JsonDoc<64> doc;
  if (doc.parse(domains_json) < 1) {
    acme_set_error("domains_json parse failed");
    return -1;
  }
  std::string_view profile;  // points into domains_json
  if (read_domains(doc) != 0 || read_profile(doc, profile) != 0 || read_replaces(doc) != 0 ||
      read_challenge(doc) != 0 || read_ancestor(doc) != 0 || read_cert_key(doc) != 0) {
    forget_cert_key_choice();
    return -1;
  }
  // An authority whose hashed form cannot be made is refused before
  // anything is sent to it.
  PersistForm form;
  if (g.persist && persist_form(form) != 0) return -1;
  if (!g.account_url[0] && register_account() != 0) return -1;
  // The account URL goes into every persistent record: one that could not
  // be put there refuses the order before it is made.
  if (g.persist && check_record_account_url(g.account_url) != 0) return -1;
  char authz_urls[kMaxAuthz][512];
  int url_count = 0;
  if (new_order(profile, authz_urls, url_count) != 0) return -1;
  return read_authorizations(authz_urls, url_count);
}

int client_find_account() {
  clear_error();
  if (!g.initialized) {
    acme_set_error("call acme_init first");
    return -1;
  }
  if (g.account_url[0]) return 0;
  if (settle_key_change() != 0) return -1;
  if (g.account_url[0]) return 0;
  if (!account_key_was_stored()) {
    acme_set_error("account.key was made by this acme_init: it is no account yet");
    return -1;
  }
  Response r;
  const int rc = post_new_account(true, false, r);
  if (rc <= 0) return rc;
  acme_set_error("account.key is not an account at the authority: newAccount HTTP %d: %.300s", r->status,
                 r.quoted_body().c_str());
  return -1;
}

const char *account_url() { return g.account_url; }

const char *order_info_json() {
  JsonWriter w(g_order_info_out);
  w.raw("{\"replaces\":").str(g.replaces).raw(",\"replaces_dropped\":").str(g.replaces_dropped);
  w.raw("}");
  return g_order_info_out;
}

}  // namespace quivarel
