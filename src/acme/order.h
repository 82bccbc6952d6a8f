// SPDX-License-Identifier: Apache-2.0
#ifndef QUIVAREL_ACME_ORDER_H_
#define QUIVAREL_ACME_ORDER_H_

namespace quivarel {

// Behind acme_order: account registration when none is held, the new order
// and every authorization with its dns-01 record. Once the "domains" array
// is found the record belongs to the new request: a later failure leaves
// "inited" with no authorization of the old order counted.
int client_order(const char *domains_json);

// Behind acme_find_account: the account of the stored account key, asked
// for without creating one (onlyReturnExisting); its URL kept for orders.
int client_find_account();

// Behind acme_account_url: g.account_url.
const char *account_url();

// Behind acme_order_info: {"replaces":"..","replaces_dropped":".."} of the
// latest acme_order, which empties both as it starts.
const char *order_info_json();

// Registers the account of the key (or finds it, for a key that is one
// already) and keeps its URL in g.account_url.
int register_account();

// Reads the authorizations of the new order into g.authz (second half of
// client_order).
int read_authorizations(const char (*urls)[512], int count);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_ORDER_H_
