// SPDX-License-Identifier: Apache-2.0
#include "acme/directory.h"

#include <cstring>
#include <string>

#include "acme/client.h"
#include "base/error.h"
#include "base/json_string.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "http/https_client.h"

namespace quivarel {
namespace {

constexpr int kMaxProfiles = 16;
constexpr int kMaxCaa = 8;

struct Profile {
  char name[128];
  char description[256];
};

// With every text at its bound and escaped six-fold the description stays
// under 56,000 characters, so it always fits g_json_out.
struct Meta {
  Profile profiles[kMaxProfiles];
  int profile_count;
  bool profiles_incomplete;  // the directory listed some that are not kept
  char caa[kMaxCaa][256];
  int caa_count;
  // dns-persist-01 (from its second draft on): the names a record may carry
  // and the prefix of the hashed account URI. A prefix that does not fit is
  // kept as present, so the challenge is refused rather than the plain URL used.
  char issuer_domains[kMaxCaa][256];
  int issuer_domain_count;
  char account_hash_prefix[512];
  bool account_hash_prefix_given;
  bool account_hash_prefix_kept;
  char terms_of_service[512];
  char website[512];
  bool eab_required;
  bool renewal_info;
};

Meta g_meta;

// The text of a string value when it fits width, else nothing: a cut URL or
// name would point elsewhere.
template <std::size_t W>
bool copy_whole(char (&dst)[W], const JsonDoc<128> &dir, int v) {
  if (v < 0 || dir.type(v) != JSON_STRING || dir.text(v).size() >= W) return false;
  copy_text(dst, dir.text(v));
  return true;
}

void read_profiles(const JsonDoc<128> &dir, int obj) {
  if (obj < 0 || dir.type(obj) != JSON_OBJECT) return;
  // Members of the object are its keys; each key's value is the token after it.
  for (int k = dir.next_child(obj, obj); k >= 0; k = dir.next_child(obj, k)) {
    if (dir.type(k) != JSON_STRING || dir.is_last(k)) continue;
    Profile &p = g_meta.profiles[g_meta.profile_count];
    if (g_meta.profile_count == kMaxProfiles || !copy_whole(p.name, dir, k)) {
      g_meta.profiles_incomplete = true;
      continue;
    }
    const int v = k + 1;
    p.description[0] = '\0';
    if (dir.type(v) == JSON_STRING) copy_json_text(p.description, dir.text(v));
    g_meta.profile_count++;
  }
}

}  // namespace

void clear_directory_meta() { std::memset(&g_meta, 0, sizeof g_meta); }

void read_directory_meta(const JsonDoc<128> &dir) {
  clear_directory_meta();
  g_meta.renewal_info = dir.find("renewalInfo") >= 0;
  const int meta = dir.find("meta");
  if (meta < 0 || dir.type(meta) != JSON_OBJECT) return;
  const int eab = dir.find("externalAccountRequired", meta);
  g_meta.eab_required = eab >= 0 && dir.type(eab) == JSON_PRIMITIVE && dir.text(eab) == "true";
  copy_whole(g_meta.terms_of_service, dir, dir.find("termsOfService", meta));
  copy_whole(g_meta.website, dir, dir.find("website", meta));
  const int caa = dir.find("caaIdentities", meta);
  if (caa >= 0 && dir.type(caa) == JSON_ARRAY) {
    for (int e = dir.next_child(caa, caa); e >= 0 && g_meta.caa_count < kMaxCaa;
         e = dir.next_child(caa, e))
      if (copy_whole(g_meta.caa[g_meta.caa_count], dir, e)) g_meta.caa_count++;
  }
  const int idn = dir.find("issuerDomainNames", meta);
  if (idn >= 0 && dir.type(idn) == JSON_ARRAY) {
    for (int e = dir.next_child(idn, idn); e >= 0 && g_meta.issuer_domain_count < kMaxCaa;
         e = dir.next_child(idn, e))
      if (copy_whole(g_meta.issuer_domains[g_meta.issuer_domain_count], dir, e)) g_meta.issuer_domain_count++;
  }
  const int prefix = dir.find("accountHashPrefix", meta);
  g_meta.account_hash_prefix_given = prefix >= 0;
  g_meta.account_hash_prefix_kept = copy_whole(g_meta.account_hash_prefix, dir, prefix);
  read_profiles(dir, dir.find("profiles", meta));
}

bool directory_requires_eab() { return g_meta.eab_required; }

int check_profile(std::string_view profile) {
  for (int i = 0; i < g_meta.profile_count; i++)
    if (json_same_string(profile, g_meta.profiles[i].name)) return 0;
  // The authority decides about the names that were not kept.
  if (g_meta.profiles_incomplete) return 0;
  const int shown = (int)(profile.size() < 255 ? profile.size() : 255);
  if (g_meta.profile_count == 0) {
    acme_set_error("profile \"%.*s\" is not offered by the authority (it offers no profiles)",
                   shown, profile.data());
    return -1;
  }
  std::string offered;
  for (int i = 0; i < g_meta.profile_count; i++) {
    if (i) offered += ", ";
    offered += g_meta.profiles[i].name;
  }
  acme_set_error("profile \"%.*s\" is not offered by the authority (offered: %s)", shown,
                 profile.data(), offered.c_str());
  return -1;
}

const char *directory_first_caa() { return g_meta.caa_count > 0 ? g_meta.caa[0] : ""; }

const char *directory_first_issuer_domain() {
  return g_meta.issuer_domain_count > 0 ? g_meta.issuer_domains[0] : directory_first_caa();
}

const char *directory_account_hash_prefix(bool *given) {
  *given = g_meta.account_hash_prefix_given;
  return g_meta.account_hash_prefix_kept ? g_meta.account_hash_prefix : nullptr;
}

const char *directory_info() {
  JsonWriter w(g_json_out);
  if (!g.initialized) return g_json_out;
  w.raw("{\"profiles\":{");
  for (int i = 0; i < g_meta.profile_count; i++) {
    if (i) w.raw(",");
    w.str(g_meta.profiles[i].name).raw(":").str(g_meta.profiles[i].description);
  }
  w.raw("},\"external_account_required\":").raw(g_meta.eab_required ? "true" : "false");
  w.raw(",\"renewal_info\":").raw(g_meta.renewal_info ? "true" : "false");
  w.raw(",\"terms_of_service\":").str(g_meta.terms_of_service);
  w.raw(",\"caa_identities\":[");
  for (int i = 0; i < g_meta.caa_count; i++) {
    if (i) w.raw(",");
    w.str(g_meta.caa[i]);
  }
  w.raw("],\"website\":").str(g_meta.website);
  // The later dns-persist-01 drafts' hashed form: "" when the authority
  // speaks the first one.
  w.raw(",\"account_hash_prefix\":").str(g_meta.account_hash_prefix_kept ? g_meta.account_hash_prefix : "");
  // The proxy the authority is reached through, "" when directly.
  w.raw(",\"proxy\":").str(proxy_label_for(g.directory_url)).raw("}");
  w.whole("directory description");
  return g_json_out;
}

}  // namespace quivarel
