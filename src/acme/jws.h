// SPDX-License-Identifier: Apache-2.0
// Signed requests: a flattened JWS (ES256) with the account key and a
// nonce from the authority, retried once when the nonce is rejected.
#ifndef QUIVAREL_ACME_JWS_H_
#define QUIVAREL_ACME_JWS_H_

#include <mbedtls/pk.h>

#include <string>
#include <string_view>

#include "http/https_client.h"
#include "quivarel-acme.h"

namespace quivarel {

constexpr int kJwkForm = 1;  // header carries the account's JWK
constexpr int kKidForm = 0;  // header carries account_url as "kid"

// The largest payload a signed request carries. The largest ones the
// library sends are a revocation of a certificate of 16 KiB of DER (21,880
// bytes) and a signing request for 16 names of 253 characters under an
// RSA 4096 key (about 7,300 bytes), see finalize.cpp.
constexpr unsigned kMaxJwsPayload = 24575;

// POSTs payload (the empty text for a POST-as-GET) to url. 0 when an answer
// arrived, whatever its status; the caller frees resp->body. -1 with the
// error text set otherwise, and nothing to release. The transport sends a
// request again over a new connection only when it only reads: a POST-as-GET
// does, and the caller says so of another payload (an account lookup with
// onlyReturnExisting); a lost answer to any other is a failure
// (last_post_unanswered).
int jws_post(const char *url, const char *payload, int header_form, acme_http_response *resp,
             Effect effect = Effect::kByMethod);

// A key that signs a JWS: its algorithm ("ES256", "ES384" or "RS256" for a
// P-256, P-384 or RSA key) and its public key as a JWK with the members in
// the order of a thumbprint (RFC 7638).
struct JwsKey {
  mbedtls_pk_context *pk = nullptr;
  const char *alg = "";
  std::string jwk;
};
// Fills out for pk: 0, or -1 with the error text set for another kind of key.
int jws_key_for(mbedtls_pk_context *pk, JwsKey &out);

// The flattened JWS JSON of header and payload (both JSON texts) signed by
// key into body: 0, or -1 with the error text set.
int jws_sign(const JwsKey &key, std::string_view header, std::string_view payload,
             std::string &body);

// jws_post with another key than the account's, its JWK in the header.
int jws_post_with_key(const JwsKey &key, const char *url, const char *payload,
                      acme_http_response *resp, Effect effect = Effect::kByMethod);

// A POST-as-GET of a document: 0 when the answer is 200 with a body, else -1
// with the error text set ("<what> HTTP <status>" for other answers). The
// caller frees resp->body either way.
int fetch_document(const char *url, const char *what, acme_http_response *resp);

// The delay in seconds that the answer to the latest signed request asked
// for (Retry-After), or -1 when it named none.
long long last_retry_after();

// Whether the latest signed request failed after it went out whole, with
// no whole answer and no cancel: the authority may have carried it out.
bool last_post_unanswered();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_JWS_H_
