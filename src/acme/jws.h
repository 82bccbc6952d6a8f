// Signed requests: a flattened JWS (ES256) with the account key and a
// nonce from the authority, retried once when the nonce is rejected.
#ifndef QUIVAREL_ACME_JWS_H_
#define QUIVAREL_ACME_JWS_H_

#include "quivarel-acme.h"

namespace quivarel {

constexpr int kJwkForm = 1;  // header carries the account's JWK
constexpr int kKidForm = 0;  // header carries account_url as "kid"

// The largest payload a signed request carries (its base64url fills 4095).
constexpr unsigned kMaxJwsPayload = 3071;

// POSTs payload (the empty text for a POST-as-GET) to url. 0 when an answer
// arrived, whatever its status; the caller frees resp->body. -1 with the
// error text set otherwise, and nothing to release.
int jws_post(const char *url, const char *payload, int header_form, acme_http_response *resp);

// A POST-as-GET of a document: 0 when the answer is 200 with a body, else -1
// with the error text set ("<what> HTTP <status>" for other answers). The
// caller frees resp->body either way.
int fetch_document(const char *url, const char *what, acme_http_response *resp);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_JWS_H_
