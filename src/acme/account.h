// SPDX-License-Identifier: Apache-2.0
// The account itself: finding it for the account key, reading it, changing
// its contacts, deactivating it and rolling its key over (RFC 8555 7.3).
#ifndef QUIVAREL_ACME_ACCOUNT_H_
#define QUIVAREL_ACME_ACCOUNT_H_

#include <string>
#include <vector>

namespace quivarel {

// Sets g.account_url to the account of the account key, asking newAccount
// with onlyReturnExisting when it is not known yet; never creates one.
// Settles an unfinished key change first.
int find_account();

// When the new key of an unfinished rollover is on disk (account.key.next,
// or the configured key's name with ".next"), asks the authority which of
// the two keys is the account's and completes the change (the new key
// becomes the file's and the client's, the old one kept aside) or drops the
// new key (the old one confirmed, the new one no account's). 0 when no
// change is left (g.account_url set when the answer named it); -1 with both
// files kept when it cannot be told, or when neither key is an account's.
int settle_key_change();

// Points of a key change where a process that ends leaves the files as they
// are then: the new key stored, the authority's acceptance read, the old key
// set aside, the new key in place. Null in use; tests end a process there.
enum class KeyChangeStep { kNextStored = 1, kAnswered, kOldKeptAside, kNewInPlace };
extern void (*g_key_change_hook)(KeyChangeStep step);

// Behind acme_account_fetch, acme_account_update, acme_account_deactivate
// and acme_account_key_rollover; each needs acme_init and an account.
int client_account_fetch();
int client_account_update(const char *update_json);
int client_account_deactivate();
int client_account_key_rollover();

// Behind acme_account_info: the account as the latest of those calls saw
// it, "" before one succeeded.
const char *account_info_json();
// Forgets it (a new client).
void clear_account_info();

// Where a rolled-over key file is put aside: the key file's name followed
// by ".replaced-" and the UTC time (YYYYmmddTHHMMSSZ).
void replaced_key_name(const char *key_file_name, long long unix_time, char (&out)[128]);

// The RFC 7638 thumbprints of the keys put aside that way beside the
// account key's file, newest first: 0, or -1 with the error text set when
// one of them cannot be read.
int replaced_key_thumbprints(std::vector<std::string> &out);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_ACCOUNT_H_
