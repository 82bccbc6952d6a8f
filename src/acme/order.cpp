#include "acme/order.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "acme/client.h"
#include "acme/directory.h"
#include "acme/eab.h"
#include "base/error.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "acme/jws.h"
#include "acme/response.h"
#include "base/text.h"

namespace quivarel {
namespace {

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
  for (int e = doc.next_child(arr, arr); e >= 0 && g.domain_count < kMaxDomains;
       e = doc.next_child(arr, e))
    copy_text(g.domains[g.domain_count++], doc.text(e));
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

int register_account() {
  if (directory_requires_eab() && !eab_configured()) {
    acme_set_error("the authority requires external account binding (eab_kid and eab_hmac_key)");
    return -1;
  }
  char payload[kMaxJwsPayload + 1];
  JsonWriter w(payload);
  w.raw("{\"termsOfServiceAgreed\":true");
  if (g.email[0]) {
    // "mailto:" and the stored address form one string.
    char contact[8 + sizeof g.email];
    std::snprintf(contact, sizeof contact, "mailto:%s", g.email);
    w.raw(",\"contact\":[").str(contact).raw("]");
  }
  if (eab_configured()) {
    w.raw(",\"externalAccountBinding\":");
    if (eab_write_binding(w, g.new_account_url, g.jwk) != 0) return -1;
  }
  w.raw("}");
  if (w.full()) {
    acme_set_error("newAccount payload too long");
    return -1;
  }
  Response r;
  if (jws_post(g.new_account_url, payload, kJwkForm, r.get()) != 0) return -1;
  if ((r->status == 200 || r->status == 201) && r->location[0]) {
    copy_text(g.account_url, r->location);
    return 0;
  }
  acme_set_error("newAccount HTTP %d: %.300s", r->status, r.body_or_empty());
  return -1;
}

// Creates the order and collects its authorization URLs.
int new_order(std::string_view profile, char (*authz_urls)[512], int &url_count) {
  char payload[kMaxJwsPayload + 1];
  JsonWriter w(payload);
  w.raw("{\"identifiers\":[");
  for (int i = 0; i < g.domain_count; i++) {
    if (i) w.raw(",");
    w.raw("{\"type\":\"dns\",\"value\":").str(g.domains[i]).raw("}");
  }
  w.raw("]");
  if (!profile.empty()) w.raw(",\"profile\":").str(profile);
  w.raw("}");
  if (w.full()) {
    acme_set_error("newOrder payload too long (%d names; at most %u bytes)", g.domain_count,
                   kMaxJwsPayload);
    return -1;
  }
  Response r;
  if (jws_post(g.new_order_url, payload, kKidForm, r.get()) != 0) return -1;
  if (r->status != 201 || !r->body) {
    acme_set_error("newOrder HTTP %d: %.300s", r->status, r.body_or_empty());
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
  if (read_domains(doc) != 0 || read_profile(doc, profile) != 0) return -1;
  if (!g.account_url[0] && register_account() != 0) return -1;
  char authz_urls[kMaxAuthz][512];
  int url_count = 0;
  if (new_order(profile, authz_urls, url_count) != 0) return -1;
  return read_authorizations(authz_urls, url_count);
}

}  // namespace quivarel
