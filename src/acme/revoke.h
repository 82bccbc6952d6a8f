// SPDX-License-Identifier: Apache-2.0
// Revocation of a certificate (RFC 8555 7.6), signed by the account that
// ordered it or by the certificate's own key.
#ifndef QUIVAREL_ACME_REVOKE_H_
#define QUIVAREL_ACME_REVOKE_H_

namespace quivarel {

// Whether reason is one the library sends: 0 unspecified, 1 keyCompromise,
// 3 affiliationChanged, 4 superseded, 5 cessationOfOperation (RFC 5280).
bool is_revocation_reason(int reason);

// Behind acme_revoke (key_pem null: the account key signs) and
// acme_revoke_with_key. 0, or -1 with the error text set.
int client_revoke(const char *cert_pem, const char *key_pem, int reason);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_REVOKE_H_
