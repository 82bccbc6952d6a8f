#include "acme/jws.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "acme/client.h"
#include "base/json_writer.h"
#include "acme/keys.h"
#include "acme/problem.h"
#include "base/mbedtls_owner.h"
#include "base/text.h"
#include "base/b64url.h"
#include "http/https_client.h"

namespace quivarel {
namespace {

using Mpi = MbedtlsOwner<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

// Takes the nonce in hand, or fetches one with a HEAD on newNonce.
int ensure_nonce() {
  if (g.nonce[0]) return 0;
  acme_http_response r;
  ResponseExtras x;
  if (https_request("HEAD", g.new_nonce_url, nullptr, nullptr, g.insecure, &r, &x) != 0) {
    clear_problem();
    return -1;
  }
  std::free(r.body);
  note_answer(r, x);
  if (!r.nonce[0]) {
    acme_set_error("no Replay-Nonce from newNonce");
    return -1;
  }
  copy_text(g.nonce, r.nonce);
  return 0;
}

// ES256 signature of the signing input as r || s, 32 bytes each.
int sign_es256(std::string_view input, unsigned char (&sig)[64]) {
  unsigned char digest[32];
  if (mbedtls_sha256((const unsigned char *)input.data(), input.size(), digest, 0) != 0) {
    acme_set_error("SHA-256 of the signing input failed");
    return -1;
  }
  mbedtls_ecp_keypair *kp = mbedtls_pk_ec(*g_acct_key.get());
  Mpi r, s;
  int rc = mbedtls_ecdsa_sign(&kp->MBEDTLS_PRIVATE(grp), r.get(), s.get(), &kp->MBEDTLS_PRIVATE(d),
                              digest, sizeof digest, mbedtls_ctr_drbg_random, &g_drbg);
  if (rc != 0) {
    acme_set_error("ECDSA sign failed (-0x%04x)", (unsigned)-rc);
    return -1;
  }
  if (mbedtls_mpi_write_binary(r.get(), sig, 32) != 0 ||
      mbedtls_mpi_write_binary(s.get(), sig + 32, 32) != 0) {
    acme_set_error("ECDSA signature export failed");
    return -1;
  }
  return 0;
}

// One signed POST with the nonce in hand.
int post_once(const char *url, const char *payload, std::size_t payload_len, int header_form,
              acme_http_response *resp, ResponseExtras *extras) {
  char header[1024];
  JsonWriter h(header);
  h.raw("{\"alg\":\"ES256\",");
  if (header_form) {
    h.raw("\"jwk\":").raw(g.jwk);
  } else {
    h.raw("\"kid\":").str(g.account_url);
  }
  h.raw(",\"nonce\":").str(g.nonce).raw(",\"url\":").str(url).raw("}");
  g.nonce[0] = '\0';  // used up by this attempt whatever happens next
  if (h.full()) {     // a cut header would be refused by any authority
    acme_set_error("JWS protected header too long for %s", url);
    return -1;
  }

  char header_b64[2048], payload_b64[4096], signing_input[6200], sig_b64[88];
  b64url((const unsigned char *)header, h.size(), header_b64);
  b64url((const unsigned char *)payload, payload_len, payload_b64);
  int input_len = std::snprintf(signing_input, sizeof signing_input, "%s.%s", header_b64,
                                payload_b64);
  unsigned char sig[64];
  if (sign_es256(std::string_view(signing_input, (std::size_t)input_len), sig) != 0) return -1;
  b64url(sig, sizeof sig, sig_b64);

  const std::size_t body_size = std::strlen(header_b64) + std::strlen(payload_b64) + 86 + 128;
  char *body = static_cast<char *>(std::malloc(body_size));
  if (!body) {
    acme_set_error("oom");
    return -1;
  }
  JsonWriter b(body, body_size);
  b.raw("{\"protected\":\"").raw(header_b64).raw("\",\"payload\":\"").raw(payload_b64);
  b.raw("\",\"signature\":\"").raw(sig_b64).raw("\"}");
  int rc = https_request("POST", url, "application/jose+json", body, g.insecure, resp, extras);
  std::free(body);
  return rc;
}

}  // namespace

int jws_post(const char *url, const char *payload, int header_form, acme_http_response *resp) {
  const std::size_t payload_len = std::strlen(payload);
  if (payload_len > kMaxJwsPayload) {
    acme_set_error("payload too large for a signed request (%zu bytes, at most %u)", payload_len,
                   kMaxJwsPayload);
    return -1;
  }
  for (int attempts_left = 2;; attempts_left--) {
    if (ensure_nonce() != 0) return -1;
    ResponseExtras extras;
    if (post_once(url, payload, payload_len, header_form, resp, &extras) != 0) {
      clear_problem();
      return -1;
    }
    if (resp->nonce[0]) copy_text(g.nonce, resp->nonce);
    note_answer(*resp, extras);
    const bool bad_nonce =
        resp->status == 400 && resp->body && std::strstr(resp->body, "badNonce") != nullptr;
    if (!bad_nonce) return 0;
    std::free(resp->body);
    resp->body = nullptr;
    if (attempts_left == 1) {
      acme_set_error("badNonce persisted after retry");
      return -1;
    }
  }
}

int fetch_document(const char *url, const char *what, acme_http_response *resp) {
  if (jws_post(url, "", kKidForm, resp) != 0) return -1;
  if (resp->status == 200 && resp->body) return 0;
  acme_set_error("%s HTTP %d", what, resp->status);
  return -1;
}

}  // namespace quivarel
