// SPDX-License-Identifier: Apache-2.0
#include "acme/revoke.h"

#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>

#include "acme/account.h"
#include "acme/client.h"
#include "acme/jws.h"
#include "acme/keys.h"
#include "acme/problem.h"
#include "acme/renewal.h"
#include "acme/response.h"
#include "base/b64url.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/mbedtls_owner.h"

namespace quivarel {
namespace {

using Certificate = MbedtlsOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

constexpr int kKeyCompromise = 1;

}  // namespace

bool is_revocation_reason(int reason) {
  return reason == 0 || reason == 1 || reason == 3 || reason == 4 || reason == 5;
}

int client_revoke(const char *cert_pem, const char *key_pem, int reason) {
  clear_error();
  if (!g.initialized) {
    acme_set_error("call acme_init first");
    return -1;
  }
  if (!is_revocation_reason(reason)) {
    acme_set_error("revocation reason %d is not one of 0 (unspecified), 1 (keyCompromise), "
                   "3 (affiliationChanged), 4 (superseded), 5 (cessationOfOperation)",
                   reason);
    return -1;
  }
  if (!g.revoke_cert_url[0]) {
    acme_set_error("the authority's directory offers no revokeCert");
    return -1;
  }
  Certificate crt;
  if (parse_first_certificate(cert_pem, crt.get()) != 0) return -1;
  unsigned char cert_digest[32];
  if (public_key_digest(&crt.get()->pk, cert_digest) != 0) {
    acme_set_error("the certificate's public key cannot be written");
    return -1;
  }
  PkKey key;
  JwsKey signer;
  if (key_pem) {
    if (parse_private_key(key_pem, "key_pem", key) != 0) return -1;
    unsigned char key_digest[32];
    if (public_key_digest(key.get(), key_digest) != 0 ||
        std::memcmp(key_digest, cert_digest, sizeof key_digest) != 0) {
      acme_set_error("key_pem is not the key of the certificate");
      return -1;
    }
    if (jws_key_for(key.get(), signer) != 0) return -1;
  } else if (find_account() != 0) {
    return -1;
  }

  const mbedtls_x509_buf &der = crt.get()->raw;
  std::string der_b64(der.len * 4 / 3 + 4, '\0');
  der_b64.resize(b64url(der.p, der.len, &der_b64[0]));
  std::string payload(der_b64.size() + 64, '\0');
  JsonWriter w(&payload[0], payload.size());
  w.raw("{\"certificate\":\"").raw(der_b64).raw("\",\"reason\":").raw(std::to_string(reason));
  w.raw("}");
  Response r;
  auto send = [&] {
    return key_pem ? jws_post_with_key(signer, g.revoke_cert_url, w.c_str(), r.get())
                   : jws_post(g.revoke_cert_url, w.c_str(), kKidForm, r.get());
  };
  bool asked_again = false;
  if (send() != 0) {
    // The answer was lost: the authority may have revoked the certificate or
    // not. Asking once more tells, and revokes it if it had not:
    // alreadyRevoked to this second request means the first one did it.
    if (!last_post_unanswered()) return -1;
    const std::string lost = g_err;
    if (send() != 0) {
      acme_set_error("%s; asked again: %s", lost.c_str(), std::string(g_err).c_str());
      return -1;
    }
    asked_again = true;
  }
  const bool revoked_before = asked_again && r->status == 400 &&
                              std::strcmp(problem_type(), "urn:ietf:params:acme:error:alreadyRevoked") == 0;
  if (r->status != 200 && !revoked_before) {
    acme_set_error("revocation HTTP %d: %.300s", r->status, r.quoted_body().c_str());
    return -1;
  }
  if (revoked_before) clear_problem();
  if (reason == kKeyCompromise) note_compromised_key(cert_digest);
  return 0;
}

}  // namespace quivarel
