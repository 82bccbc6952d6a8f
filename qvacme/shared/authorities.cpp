// SPDX-License-Identifier: Apache-2.0
#include "shared/authorities.h"

#include <cstring>

namespace qvacme {
namespace {

// ZeroSSL, Google Trust Services and SSL.com bind accounts to accounts they
// already know (--eab-kid, --eab-hmac-key-file); the others do not.
const Authority kAuthorities[] = {
    {"letsencrypt", "https://acme-v02.api.letsencrypt.org/directory", "letsencrypt-staging", false},
    {"letsencrypt-staging", "https://acme-staging-v02.api.letsencrypt.org/directory", nullptr, true},
    {"zerossl", "https://acme.zerossl.com/v2/DV90", nullptr, false},
    {"google", "https://dv.acme-v02.api.pki.goog/directory", "google-staging", false},
    {"google-staging", "https://dv.acme-v02.test-api.pki.goog/directory", nullptr, true},
    {"buypass", "https://api.buypass.com/acme/directory", "buypass-staging", false},
    {"buypass-staging", "https://api.test4.buypass.no/acme/directory", nullptr, true},
    {"sslcom", "https://acme.ssl.com/sslcom-dv-ecc", nullptr, false},
    {"sslcom-rsa", "https://acme.ssl.com/sslcom-dv-rsa", nullptr, false},
    {nullptr, nullptr, nullptr, false},
};

const Authority* by_name(const std::string& name) {
  for (const Authority* a = kAuthorities; a->name; ++a)
    if (name == a->name) return a;
  return nullptr;
}

const Authority* by_url(const std::string& url) {
  for (const Authority* a = kAuthorities; a->name; ++a)
    if (url == a->url) return a;
  return nullptr;
}

std::string staging_names() {
  std::string names;
  for (const Authority* a = kAuthorities; a->name; ++a)
    if (a->staging) names += (names.empty() ? "" : ", ") + std::string(a->name);
  return names;
}

}  // namespace

const Authority* known_authorities() { return kAuthorities; }

std::string authority_names() {
  std::string names;
  for (const Authority* a = kAuthorities; a->name; ++a) names += (names.empty() ? "" : ", ") + std::string(a->name);
  return names;
}

std::string directory_for(const std::string& value, bool staging, std::string& why) {
  const bool url = value.rfind("https://", 0) == 0;
  const Authority* known = url ? by_url(value) : by_name(value);
  if (!url && !known) {
    why = "--server wants an https:// directory URL or one of " + authority_names() + ", not \"" + value + "\"";
    return "";
  }
  if (!staging) return url ? value : known->url;
  if (known && known->is_staging) return known->url;
  if (!known || !known->staging) {
    why = "--staging: " + (known ? std::string(known->name) : value) +
          " has no staging directory known to qvacme (known: " + staging_names() + ")";
    return "";
  }
  return by_name(known->staging)->url;
}

bool is_staging_directory(const std::string& url) {
  const Authority* known = by_url(url);
  return known && known->is_staging;
}

}  // namespace qvacme
