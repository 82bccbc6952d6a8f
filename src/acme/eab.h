// SPDX-License-Identifier: Apache-2.0
// External account binding (RFC 8555 section 7.3.4): the key identifier and
// MAC key with which an authority ties a new ACME account to an account it
// already knows. The decoded key lives only here and is wiped when released.
#ifndef QUIVAREL_ACME_EAB_H_
#define QUIVAREL_ACME_EAB_H_

#include "base/json_tokenizer.h"
#include "base/json_writer.h"

namespace quivarel {

// Reads "eab_kid", "eab_hmac_key" and "eab_alg" from the configuration,
// replacing any binding held. 0 with or without a binding; -1 with a message
// that begins with the member's name.
int eab_configure(const JsonDoc<64> &cfg);
// Forgets the binding and wipes the key.
void eab_release();
bool eab_configured();

// Appends the "externalAccountBinding" value of a newAccount request to url:
// a flattened JWS over jwk (the text sent as the outer header's "jwk"),
// MAC'd with the key. 0, or -1 with the error text set.
int eab_write_binding(JsonWriter &w, const char *url, const char *jwk);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_EAB_H_
