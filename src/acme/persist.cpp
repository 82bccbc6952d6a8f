// SPDX-License-Identifier: Apache-2.0
// The dns-persist-01 records a host sets once, known before ordering: the
// account URL comes from the authority (the account is registered when it
// is not yet), the issuer domain from the directory's issuerDomainNames or
// else its CAA identities, which the challenge names too, and the form of
// the accounturi from its accountHashPrefix.
#include "acme/persist.h"

#include <cinttypes>
#include <string>
#include <string_view>
#include <vector>

#include "acme/account.h"
#include "acme/client.h"
#include "acme/directory.h"
#include "acme/order.h"
#include "acme/persist_record.h"
#include "base/error.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace quivarel {

const char *persist_records_json(const char *domains_json) {
  clear_error();
  if (!g.initialized) {
    acme_set_error("call acme_init first");
    return nullptr;
  }
  JsonDoc<64> doc;
  if (!domains_json || doc.parse(domains_json) < 1) {
    acme_set_error("domains_json parse failed");
    return nullptr;
  }
  const int arr = doc.find("domains");
  if (arr < 0 || doc.type(arr) != JSON_ARRAY || doc.next_child(arr, arr) < 0) {
    acme_set_error("domains array required");
    return nullptr;
  }
  int64_t until = 0;
  if (read_persist_until(doc, until) < 0) {
    acme_set_error("persist_until must be a positive number of seconds since 1970 (at most %lld)",
                   static_cast<long long>(kMaxPersistUntil));
    return nullptr;
  }
  const char *first = directory_first_issuer_domain();
  if (!first[0]) {
    acme_set_error("the directory names no issuerDomainNames and no CAA identity to use as the issuer domain");
    return nullptr;
  }
  std::string issuer;
  if (const char *why = issuer_domain_problem(first, issuer)) {
    acme_set_error("the directory's first %s entry %s: \"%s\"",
                   first == directory_first_caa() ? "caaIdentities" : "issuerDomainNames", why,
                   one_line(first, 253).c_str());
    return nullptr;
  }
  PersistForm form;
  if (persist_form(form) != 0) return nullptr;
  // The hash of a key put aside by a rollover, which the authority keeps
  // accepting: a record that still carries it is told from a wrong one.
  const int earlier = doc.find("earlier_keys");
  const bool with_earlier = earlier >= 0 && doc.type(earlier) == JSON_PRIMITIVE && doc.text(earlier) == "true";
  std::vector<std::string> thumbprints;
  if (with_earlier && form.hashed && replaced_key_thumbprints(thumbprints) != 0) return nullptr;
  // One record per base name; it carries the policy when the wildcard is asked for.
  struct Entry {
    std::string base;
    bool wildcard;
  };
  std::vector<Entry> entries;
  int count = 0;
  for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
    if (++count > kMaxDomains) {
      acme_set_error("at most %d names", kMaxDomains);
      return nullptr;
    }
    std::string_view name = doc.text(e);
    const bool star = name.substr(0, 2) == "*.";
    if (star) name.remove_prefix(2);
    if (doc.type(e) != JSON_STRING || name.empty() || name.size() > kMaxNameLength) {
      acme_set_error("domains must hold names");
      return nullptr;
    }
    bool known = false;
    for (auto &x : entries)
      if (x.base == name) known = true, x.wildcard = x.wildcard || star;
    if (!known) entries.push_back({std::string(name), star});
  }
  if (!g.account_url[0] && register_account() != 0) return nullptr;
  if (check_record_account_url(g.account_url) != 0) return nullptr;
  JsonWriter w(g_json_out);
  w.raw("[");
  for (std::size_t i = 0; i < entries.size(); i++) {
    const Entry &e = entries[i];
    char name[300], value[1024];
    persist_record_name(e.base, name, sizeof name);
    // The record's text with the accounturi over one key's thumbprint.
    auto value_for = [&](const char *thumbprint) {
      std::string account;
      if (persist_account_uri(form, e.base, thumbprint, g.account_url, account) != 0) return false;
      if (persist_record_value(issuer, account, e.wildcard, until, value, sizeof value) < 0) {
        acme_set_error("the %s record for %s is too long", kPersistChallenge, e.base.c_str());
        return false;
      }
      return true;
    };
    if (!value_for(g.thumbprint)) return nullptr;
    w.raw(i ? ",{\"domain\":" : "{\"domain\":").str(e.base);
    w.raw(",\"wildcard\":").raw(e.wildcard ? "true" : "false");
    w.raw(",\"txt_name\":").str(name).raw(",\"txt_value\":").str(value);
    if (with_earlier) {
      w.raw(",\"earlier_values\":[");
      for (std::size_t k = 0; k < thumbprints.size(); k++) {
        if (!value_for(thumbprints[k].c_str())) return nullptr;
        w.raw(k ? "," : "").str(value);
      }
      w.raw("]");
    }
    w.raw("}");
  }
  w.raw("]");
  return w.whole("persistent record list") ? g_json_out : nullptr;
}

}  // namespace quivarel
