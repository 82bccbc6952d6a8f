#include "acme/init.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>
#include <string>
#include <vector>

#include "acme/client.h"
#include "base/error.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "acme/keys.h"
#include "base/storage.h"
#include "base/text.h"
#include "base/b64url.h"
#include "dns/txt_query.h"
#include "http/https_client.h"

namespace quivarel {
namespace {

// Settings that live beside the record so acme_reset can hand them back.
struct ExtraSettings {
  bool has_ca_file = false;
  std::string ca_file;
  bool has_resolvers = false;
  std::vector<std::string> resolvers;
};
ExtraSettings g_extra;

// Body of an HTTP response, released on every path.
struct BodyOwner {
  acme_http_response *r;
  ~BodyOwner() {
    std::free(r->body);
    r->body = nullptr;
  }
};

int load_ca_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    acme_set_error("ca_file %s: cannot be read", path.c_str());
    return -1;
  }
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    acme_set_error("ca_file %s: cannot be read", path.c_str());
    return -1;
  }
  if (set_trust_anchors_pem(pem.c_str(), pem.size() + 1) != 0) {
    acme_set_error("ca_file %s: holds no usable certificate", path.c_str());
    return -1;
  }
  return 0;
}

template <int N>
int read_resolvers(const JsonDoc<N> &doc, int value, std::vector<std::string> &out) {
  if (doc.type(value) != JSON_ARRAY) {
    acme_set_error("dns_resolvers must be an array of 1 to 4 address strings");
    return -1;
  }
  for (int e = doc.next_child(value, value); e >= 0; e = doc.next_child(value, e)) {
    if (doc.type(e) != JSON_STRING) {
      acme_set_error("dns_resolvers entry %.*s is not a string", (int)doc.text(e).size(),
                     doc.text(e).data());
      return -1;
    }
    out.emplace_back(doc.text(e));
  }
  return set_resolvers(out);
}

// Steps of acme_init after the record has been filled from the configuration.
int fetch_directory() {
  acme_http_response resp;
  if (https_request("GET", g.directory_url, nullptr, nullptr, g.insecure, &resp) != 0) return -1;
  BodyOwner owner{&resp};
  if (resp.status != 200 || !resp.body) {
    acme_set_error("directory fetch HTTP %d", resp.status);
    return -1;
  }
  JsonDoc<128> dir;
  int a = -1, b = -1, c = -1;
  if (dir.parse(resp.body) < 2 || (a = dir.find("newNonce")) < 0 ||
      (b = dir.find("newAccount")) < 0 || (c = dir.find("newOrder")) < 0) {
    acme_set_error("directory missing newNonce/newAccount/newOrder");
    return -1;
  }
  copy_text(g.new_nonce_url, dir.text(a));
  copy_text(g.new_account_url, dir.text(b));
  copy_text(g.new_order_url, dir.text(c));
  return 0;
}

int load_or_create_account_key() {
  char path[600];
  storage_path(path, g.storage_dir, "account.key");  // always fits: 511 + 12
  g_acct_key.reset();  // a key left by an earlier call is released here
  if (mbedtls_pk_parse_keyfile(g_acct_key.get(), path, nullptr, mbedtls_ctr_drbg_random,
                               &g_drbg) == 0 &&
      is_p256_key(g_acct_key))
    return 0;
  // Another kind of key, another curve, or no usable key: make a new one.
  if (gen_ec_key(g_acct_key) != 0) return -1;
  unsigned char pem[4096];
  if (mbedtls_pk_write_key_pem(g_acct_key.get(), pem, sizeof pem) != 0) {
    acme_set_error("account key PEM write failed");
    return -1;
  }
  // A storage directory that cannot be written is not an error: the key is
  // used for this client and a new one is made next time.
  write_files(g.storage_dir, {{"account.key", (const char *)pem, true}});
  return 0;
}

int derive_jwk() {
  unsigned char x[32], y[32];
  const mbedtls_ecp_keypair *kp = mbedtls_pk_ec(*g_acct_key.get());
  if (mbedtls_mpi_write_binary(&kp->MBEDTLS_PRIVATE(Q).MBEDTLS_PRIVATE(X), x, 32) != 0 ||
      mbedtls_mpi_write_binary(&kp->MBEDTLS_PRIVATE(Q).MBEDTLS_PRIVATE(Y), y, 32) != 0) {
    acme_set_error("EC point export failed");
    return -1;
  }
  char xb[44], yb[44];
  b64url(x, 32, xb);
  b64url(y, 32, yb);
  JsonWriter w(g.jwk);
  w.raw("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":").str(xb).raw(",\"y\":").str(yb).raw("}");
  unsigned char digest[32];
  if (mbedtls_sha256((const unsigned char *)g.jwk, w.size(), digest, 0) != 0) {
    acme_set_error("SHA-256 of the JWK failed");
    return -1;
  }
  b64url(digest, 32, g.thumbprint);
  return 0;
}

}  // namespace

int client_init(const char *config_json) {
  clear_error();
  clear_client();
  if (!config_json) {
    acme_set_error("config_json is NULL");
    return -1;
  }
  JsonDoc<64> cfg;
  if (cfg.parse(config_json) <= 0 || cfg.type(0) != JSON_OBJECT) {
    acme_set_error("config not a JSON object");
    return -1;
  }
  if (!cfg.copy("directory_url", g.directory_url)) {
    acme_set_error("directory_url required");
    return -1;
  }
  cfg.copy("email", g.email);
  // An empty storage directory means the working directory, never the root.
  if (!cfg.copy("storage_dir", g.storage_dir) || !g.storage_dir[0]) copy_text(g.storage_dir, ".");
  int v = cfg.find("insecure");
  if (v >= 0) {
    std::string_view t = cfg.text(v);
    g.insecure = !t.empty() && (t[0] == '1' || t[0] == 't');
  }

  ExtraSettings extra;
  if ((v = cfg.find("ca_file")) >= 0) {
    extra.has_ca_file = true;
    extra.ca_file = std::string(cfg.text(v));
    if (extra.ca_file.size() > 511) {
      acme_set_error("ca_file path too long (at most 511 characters)");
      return -1;
    }
    if (load_ca_file(extra.ca_file) != 0) return -1;
  } else {
    use_builtin_roots();
  }
  if ((v = cfg.find("dns_resolvers")) >= 0) {
    extra.has_resolvers = true;
    if (read_resolvers(cfg, v, extra.resolvers) != 0) return -1;
  } else {
    use_builtin_resolvers();
  }
  g_extra = std::move(extra);

  ::mkdir(g.storage_dir, 0700);  // an existing directory or a failure goes unreported
  if (seed_drbg() != 0) return -1;
  if (fetch_directory() != 0) return -1;
  if (load_or_create_account_key() != 0) return -1;
  if (derive_jwk() != 0) return -1;
  g.initialized = 1;
  set_state("inited");
  return 0;
}

int client_reset() {
  if (g_keys_inited) {
    g_cert_key.reset();
    g_keys_inited = 0;
  }
  g_cert_pem[0] = '\0';
  g_key_pem[0] = '\0';
  if (!g.initialized) {
    clear_client();
    return 0;
  }
  g_acct_key.reset();
  // Rebuild the configuration from what acme_init stored, texts unchanged.
  char config[16384];  // room for every stored text even when escaped
  JsonWriter w(config);
  w.raw("{\"directory_url\":").str(g.directory_url);
  w.raw(",\"email\":").str(g.email);
  w.raw(",\"storage_dir\":").str(g.storage_dir);
  w.raw(",\"insecure\":").raw(g.insecure ? "1" : "0");
  if (g_extra.has_ca_file) w.raw(",\"ca_file\":").str(g_extra.ca_file);
  if (g_extra.has_resolvers) {
    w.raw(",\"dns_resolvers\":[");
    for (size_t i = 0; i < g_extra.resolvers.size(); i++) {
      if (i) w.raw(",");
      w.str(g_extra.resolvers[i]);
    }
    w.raw("]");
  }
  w.raw("}");
  if (w.full()) {  // cannot happen with the field widths; refuse rather than cut
    clear_client();
    acme_set_error("configuration too long to rebuild");
    return -1;
  }
  return client_init(config);
}

}  // namespace quivarel
