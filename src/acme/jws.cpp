// SPDX-License-Identifier: Apache-2.0
#include "acme/jws.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "acme/client.h"
#include "base/clock.h"
#include "base/json_writer.h"
#include "acme/keys.h"
#include "acme/problem.h"
#include "base/mbedtls_owner.h"
#include "base/text.h"
#include "base/b64url.h"
#include "base/timestamps.h"
#include "http/https_client.h"

namespace quivarel {
namespace {

using Mpi = MbedtlsOwner<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

long long g_last_retry_after = -1;
bool g_last_unanswered = false;


// Takes the nonce in hand, or fetches one with a HEAD on newNonce.
int ensure_nonce() {
  if (g.nonce[0]) return 0;
  acme_http_response r;
  ResponseExtras x;
  if (https_request("HEAD", g.new_nonce_url, nullptr, nullptr, g.insecure, &r, &x,
                    persist_if(g_speed.reuse_connections)) != 0) {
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

int digest_of(mbedtls_md_type_t md, std::string_view input, unsigned char *digest) {
  const int rc = md == MBEDTLS_MD_SHA384
                     ? mbedtls_sha512((const unsigned char *)input.data(), input.size(), digest, 1)
                     : mbedtls_sha256((const unsigned char *)input.data(), input.size(), digest, 0);
  if (rc != 0) {
    acme_set_error("hash of the signing input failed");
    return -1;
  }
  return 0;
}

// The JWS signature of the signing input: r || s of the curve's size for
// an EC key, the PKCS#1 v1.5 signature for RSA. Returns its length or -1.
int sign_input(const JwsKey &key, std::string_view input, unsigned char (&sig)[1024]) {
  const bool es384 = std::strcmp(key.alg, "ES384") == 0;
  const mbedtls_md_type_t md = es384 ? MBEDTLS_MD_SHA384 : MBEDTLS_MD_SHA256;
  unsigned char digest[48];
  if (digest_of(md, input, digest) != 0) return -1;
  const std::size_t digest_len = es384 ? 48 : 32;
  if (mbedtls_pk_get_type(key.pk) == MBEDTLS_PK_RSA) {
    std::size_t len = 0;
    int rc = mbedtls_pk_sign(key.pk, md, digest, digest_len, sig, sizeof sig, &len,
                             process_random, nullptr);
    if (rc != 0) {
      acme_set_error("RSA sign failed (-0x%04x)", (unsigned)-rc);
      return -1;
    }
    return (int)len;
  }
  mbedtls_ecp_keypair *kp = mbedtls_pk_ec(*key.pk);
  const std::size_t half = es384 ? 48 : 32;
  Mpi r, s;
  int rc = mbedtls_ecdsa_sign(&kp->MBEDTLS_PRIVATE(grp), r.get(), s.get(), &kp->MBEDTLS_PRIVATE(d),
                              digest, digest_len, process_random, nullptr);
  if (rc != 0) {
    acme_set_error("ECDSA sign failed (-0x%04x)", (unsigned)-rc);
    return -1;
  }
  if (mbedtls_mpi_write_binary(r.get(), sig, half) != 0 ||
      mbedtls_mpi_write_binary(s.get(), sig + half, half) != 0) {
    acme_set_error("ECDSA signature export failed");
    return -1;
  }
  return (int)(2 * half);
}

std::string b64_of(const unsigned char *data, std::size_t len) {
  std::string out(len * 4 / 3 + 4, '\0');
  out.resize(b64url(data, len, &out[0]));
  return out;
}

std::string b64_of_mpi(const mbedtls_mpi &v, std::size_t len) {
  std::string bytes(len, '\0');
  mbedtls_mpi_write_binary(&v, (unsigned char *)&bytes[0], len);
  return b64_of((const unsigned char *)bytes.data(), len);
}

JwsKey account_key() {
  JwsKey k;
  k.pk = g_acct_key.get();
  k.alg = "ES256";
  k.jwk = g.jwk;
  return k;
}

// One signed POST with the nonce in hand: the key's JWK in the header when
// header_form says so, else the account URL.
int post_once(const JwsKey &key, const char *url, std::string_view payload, int header_form, Effect effect,
              acme_http_response *resp, ResponseExtras *extras) {
  std::string header_text(1024 + key.jwk.size(), '\0');
  JsonWriter h(&header_text[0], header_text.size());
  h.raw("{\"alg\":\"").raw(key.alg).raw("\",");
  if (header_form) {
    h.raw("\"jwk\":").raw(key.jwk);
  } else {
    h.raw("\"kid\":").str(g.account_url);
  }
  h.raw(",\"nonce\":").str(g.nonce).raw(",\"url\":").str(url).raw("}");
  g.nonce[0] = '\0';  // used up by this attempt whatever happens next
  if (h.full()) {     // a cut header would be refused by any authority
    acme_set_error("JWS protected header too long for %s", url);
    return -1;
  }
  std::string body;
  if (jws_sign(key, std::string_view(h.c_str(), h.size()), payload, body) != 0) return -1;
  return https_request("POST", url, "application/jose+json", body.c_str(), g.insecure, resp, extras,
                       persist_if(g_speed.reuse_connections), effect);
}

int post_signed(const JwsKey &key, const char *url, const char *payload, int header_form, Effect effect,
                acme_http_response *resp) {
  const std::size_t payload_len = std::strlen(payload);
  if (payload_len > kMaxJwsPayload) {
    acme_set_error("payload too large for a signed request (%zu bytes, at most %u)", payload_len,
                   kMaxJwsPayload);
    return -1;
  }
  for (int attempts_left = 2;; attempts_left--) {
    g_last_retry_after = -1;
    g_last_unanswered = false;
    if (ensure_nonce() != 0) return -1;
    ResponseExtras extras;
    // A POST-as-GET (the empty payload) changes nothing at the authority.
    if (payload_len == 0) effect = Effect::kReadsOnly;
    if (post_once(key, url, std::string_view(payload, payload_len), header_form, effect, resp, &extras) != 0) {
      g_last_unanswered = extras.unanswered;
      clear_problem();
      return -1;
    }
    if (resp->nonce[0]) copy_text(g.nonce, resp->nonce);
    note_answer(*resp, extras);
    g_last_retry_after =
        extras.retry_after[0] ? (long long)retry_after_seconds(extras.retry_after, (int64_t)wall_now()) : -1;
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

}  // namespace

int jws_key_for(mbedtls_pk_context *pk, JwsKey &out) {
  out.pk = pk;
  if (mbedtls_pk_get_type(pk) == MBEDTLS_PK_RSA) {
    Mpi n, e;
    if (mbedtls_rsa_export(mbedtls_pk_rsa(*pk), n.get(), nullptr, nullptr, nullptr, e.get()) != 0) {
      acme_set_error("RSA public key export failed");
      return -1;
    }
    out.alg = "RS256";
    out.jwk = "{\"e\":\"" + b64_of_mpi(*e.get(), mbedtls_mpi_size(e.get())) +
              "\",\"kty\":\"RSA\",\"n\":\"" + b64_of_mpi(*n.get(), mbedtls_mpi_size(n.get())) +
              "\"}";
    return 0;
  }
  KeyType type;
  if (!key_type_of(pk, type) || (type != KeyType::kEc256 && type != KeyType::kEc384)) {
    acme_set_error("the key is neither RSA nor EC on P-256 or P-384");
    return -1;
  }
  const bool p384 = type == KeyType::kEc384;
  const std::size_t size = p384 ? 48 : 32;
  const mbedtls_ecp_keypair *kp = mbedtls_pk_ec(*pk);
  out.alg = p384 ? "ES384" : "ES256";
  out.jwk = std::string("{\"crv\":\"") + (p384 ? "P-384" : "P-256") + "\",\"kty\":\"EC\",\"x\":\"" +
            b64_of_mpi(kp->MBEDTLS_PRIVATE(Q).MBEDTLS_PRIVATE(X), size) + "\",\"y\":\"" +
            b64_of_mpi(kp->MBEDTLS_PRIVATE(Q).MBEDTLS_PRIVATE(Y), size) + "\"}";
  return 0;
}

int jws_sign(const JwsKey &key, std::string_view header, std::string_view payload,
             std::string &body) {
  const std::string header_b64 = b64_of((const unsigned char *)header.data(), header.size());
  const std::string payload_b64 = b64_of((const unsigned char *)payload.data(), payload.size());
  const std::string input = header_b64 + "." + payload_b64;
  unsigned char sig[1024];
  const int sig_len = sign_input(key, input, sig);
  if (sig_len < 0) return -1;
  body = "{\"protected\":\"" + header_b64 + "\",\"payload\":\"" + payload_b64 +
         "\",\"signature\":\"" + b64_of(sig, (std::size_t)sig_len) + "\"}";
  return 0;
}

int jws_post(const char *url, const char *payload, int header_form, acme_http_response *resp, Effect effect) {
  return post_signed(account_key(), url, payload, header_form, effect, resp);
}

int jws_post_with_key(const JwsKey &key, const char *url, const char *payload, acme_http_response *resp,
                      Effect effect) {
  return post_signed(key, url, payload, kJwkForm, effect, resp);
}

long long last_retry_after() { return g_last_retry_after; }

bool last_post_unanswered() { return g_last_unanswered; }

int fetch_document(const char *url, const char *what, acme_http_response *resp) {
  if (jws_post(url, "", kKidForm, resp) != 0) return -1;
  if (resp->status == 200 && resp->body) return 0;
  acme_set_error("%s HTTP %d", what, resp->status);
  return -1;
}

}  // namespace quivarel
