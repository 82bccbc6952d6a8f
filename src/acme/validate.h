// SPDX-License-Identifier: Apache-2.0
#ifndef QUIVAREL_ACME_VALIDATE_H_
#define QUIVAREL_ACME_VALIDATE_H_

namespace quivarel {

// Behind acme_validate: answers the pending challenges, then waits for each
// authorization in turn, or with "poll":"adaptive" for the order to speak
// for them all.
int client_validate();

// Fetches one authorization and copies its "status" into status (32 bytes).
// 0 when the authority answered 200 with a body; an invalid authorization's
// detail may set the error text even then.
int poll_authz_status(const char *authz_url, char (&status)[32]);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_VALIDATE_H_
