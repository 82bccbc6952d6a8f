// SPDX-License-Identifier: Apache-2.0
// The one ACME client of the process and the buffers through which texts
// are handed back to the host.
#ifndef QUIVAREL_ACME_CLIENT_H_
#define QUIVAREL_ACME_CLIENT_H_

#include <cstddef>
#include <cstdint>

namespace quivarel {

constexpr int kMaxDomains = 16;
// The longest name an order may hold, "*." included: a DNS name's limit.
constexpr std::size_t kMaxNameLength = 253;
constexpr int kMaxAuthz = 16;

struct acme_authz {
  char domain[256];
  int32_t wildcard;
  char authz_url[512];
  char challenge_url[512];
  char token[128];
  char txt_name[300];
  char txt_value[1024];  // room for a dns-persist-01 record: issuer, account URL, parameters
  char status[32];
  int32_t ancestor;  // dns-persist-01: proved by the record at the order's ancestor_domain
};

struct acme_client {
  int32_t initialized;
  char directory_url[512];
  char email[256];
  char storage_dir[512];
  char account_key[600];  // path of the account key file: "account_key", or storage_dir/account.key
  int32_t insecure;
  char new_nonce_url[512];
  char new_account_url[512];
  char new_order_url[512];
  char nonce[256];
  char account_url[512];
  char jwk[512];
  char thumbprint[64];
  char order_url[512];
  char finalize_url[512];
  char certificate_url[512];
  char order_status[32];
  int32_t domain_count;
  char domains[kMaxDomains][256];
  int32_t authz_count;
  acme_authz authz[kMaxAuthz];
  char state[16];
  char renewal_info_url[512];  // the directory's "renewalInfo", empty when it has none
  char replaces[256];          // the certificate identifier the latest order replaces
  char replaces_dropped[32];   // why that order went without it, empty when it did not
  char revoke_cert_url[512];   // the directory's "revokeCert", empty when it has none
  char key_change_url[512];    // the directory's "keyChange", empty when it has none
  int32_t persist;             // the order proves its names with dns-persist-01, not dns-01
  int64_t persist_until;       // the records' persistUntil (seconds since 1970), 0 for none
  char ancestor_domain[256];   // dns-persist-01: the ancestor whose wildcard record proves subdomains, or ""
};

extern acme_client g;

// Faster ways of talking to the authority, each asked for by a
// configuration member and off without it.
struct SpeedOptions {
  bool reuse_connections;  // "reuse_connections": kept connections and TLS sessions
  bool adaptive_poll;      // "poll":"adaptive": short first pauses, the order each round
};
extern SpeedOptions g_speed;
extern char g_json_out[65536];
extern char g_cert_pem[65536];
extern char g_key_pem[8192];

// Sets the lifecycle word ("idle", "inited", "ordered", "validated", "issued").
void set_state(const char *word);
// Clears the whole record and sets "idle".
void clear_client();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_CLIENT_H_
