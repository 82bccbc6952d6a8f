// SPDX-License-Identifier: Apache-2.0
#ifndef QUIVAREL_ACME_INIT_H_
#define QUIVAREL_ACME_INIT_H_

namespace quivarel {

// Behind acme_init and acme_reset.
int client_init(const char *config_json);
int client_reset();

// True when the account key in use was read from its file (account_key),
// false when the last init made a new one (no account can exist for it).
bool account_key_was_stored();

// The file of the account key; every reader and writer of it asks here.
void account_key_path(char (&out)[600]);
// g.jwk and g.thumbprint of the account key in use: 0, or -1.
int derive_jwk();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_INIT_H_
