// SPDX-License-Identifier: Apache-2.0
#include "acme/eab.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/b64url.h"
#include "base/error.h"
#include "base/text.h"

namespace quivarel {
namespace {

// Authorities hand out keys of 32 to 64 bytes; anything beyond this bound is
// a mistake in the configuration rather than a key.
constexpr std::size_t kMaxKey = 256;

struct Algorithm {
  const char *name;
  mbedtls_md_type_t md;
};
constexpr Algorithm kAlgorithms[] = {
    {"HS256", MBEDTLS_MD_SHA256}, {"HS384", MBEDTLS_MD_SHA384}, {"HS512", MBEDTLS_MD_SHA512}};

struct Binding {
  char kid[256];
  unsigned char key[kMaxKey];
  std::size_t key_len;
  const Algorithm *alg;

  ~Binding() { wipe(); }
  void wipe() { mbedtls_platform_zeroize(this, sizeof *this); }
};

Binding g_eab;

// The string value of member `name`, or -1 with a message when it is not a string.
int string_member(const JsonDoc<64> &cfg, int value, const char *name) {
  if (cfg.type(value) == JSON_STRING) return 0;
  acme_set_error("%s: must be a string", name);
  return -1;
}

int read_binding(const JsonDoc<64> &cfg, int kid, int key, int alg) {
  if (string_member(cfg, kid, "eab_kid") != 0 || string_member(cfg, key, "eab_hmac_key") != 0)
    return -1;
  const std::string_view kid_text = cfg.text(kid), key_text = cfg.text(key);
  if (kid_text.empty()) {
    acme_set_error("eab_kid: empty");
    return -1;
  }
  // Cut, it would name another account.
  if (kid_text.size() >= sizeof g_eab.kid) {
    acme_set_error("eab_kid: longer than %zu characters", sizeof g_eab.kid - 1);
    return -1;
  }
  if (key_text.empty()) {
    acme_set_error("eab_hmac_key: empty");
    return -1;
  }
  if (key_text.size() > b64url_length(kMaxKey) + 2) {
    acme_set_error("eab_hmac_key: longer than %zu bytes", kMaxKey);
    return -1;
  }
  // The decoder may have written part of the key before refusing it.
  if (!b64url_decode(key_text, g_eab.key, sizeof g_eab.key, g_eab.key_len) || g_eab.key_len == 0) {
    g_eab.wipe();
    acme_set_error("eab_hmac_key: not base64url");
    return -1;
  }
  copy_text(g_eab.kid, kid_text);
  g_eab.alg = &kAlgorithms[0];
  if (alg >= 0) {
    const std::string_view name = cfg.text(alg);
    g_eab.alg = nullptr;
    for (const Algorithm &a : kAlgorithms)
      if (cfg.type(alg) == JSON_STRING && name == a.name) g_eab.alg = &a;
    if (!g_eab.alg) {
      g_eab.wipe();
      acme_set_error("eab_alg: unknown algorithm %.*s (HS256, HS384 or HS512)",
                     (int)(name.size() < 64 ? name.size() : 64), name.data());
      return -1;
    }
  }
  if (!mbedtls_md_info_from_type(g_eab.alg->md)) {
    acme_set_error("eab_alg: %s is not available in this Mbed TLS", g_eab.alg->name);
    g_eab.wipe();
    return -1;
  }
  return 0;
}

}  // namespace

int eab_configure(const JsonDoc<64> &cfg) {
  g_eab.wipe();
  const int kid = cfg.find("eab_kid"), key = cfg.find("eab_hmac_key"), alg = cfg.find("eab_alg");
  if (kid < 0 && key < 0) {
    if (alg < 0) return 0;
    acme_set_error("eab_alg: given without eab_kid and eab_hmac_key");
    return -1;
  }
  if (key < 0) {
    acme_set_error("eab_kid: given without eab_hmac_key");
    return -1;
  }
  if (kid < 0) {
    acme_set_error("eab_hmac_key: given without eab_kid");
    return -1;
  }
  return read_binding(cfg, kid, key, alg);
}

void eab_release() { g_eab.wipe(); }

bool eab_configured() { return g_eab.key_len > 0; }

int eab_write_binding(JsonWriter &w, const char *url, const char *jwk) {
  char header[1024];
  JsonWriter h(header);
  h.raw("{\"alg\":").str(g_eab.alg->name).raw(",\"kid\":").str(g_eab.kid);
  h.raw(",\"url\":").str(url).raw("}");
  if (h.full()) {
    acme_set_error("external account binding: header too long for %s", url);
    return -1;
  }
  // header base64url, a full stop, jwk base64url: 1364 + 1 + 682 at most.
  char input[2100];
  const std::size_t hlen = b64url((const unsigned char *)header, h.size(), input);
  input[hlen] = '.';
  const std::size_t plen = b64url((const unsigned char *)jwk, std::strlen(jwk), input + hlen + 1);

  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(g_eab.alg->md);
  unsigned char mac[MBEDTLS_MD_MAX_SIZE];
  int rc = mbedtls_md_hmac(md, g_eab.key, g_eab.key_len, (const unsigned char *)input,
                           hlen + 1 + plen, mac);
  if (rc != 0) {
    acme_set_error("external account binding: %s failed (-0x%04x)", g_eab.alg->name, (unsigned)-rc);
    return -1;
  }
  char mac_b64[b64url_length(MBEDTLS_MD_MAX_SIZE) + 1];
  b64url(mac, mbedtls_md_get_size(md), mac_b64);

  w.raw("{\"protected\":\"").raw(std::string_view(input, hlen));
  w.raw("\",\"payload\":\"").raw(std::string_view(input + hlen + 1, plen));
  w.raw("\",\"signature\":\"").raw(mac_b64).raw("\"}");
  return 0;
}

}  // namespace quivarel
